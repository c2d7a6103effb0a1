/*
 * Builds small tar archives in memory, feeds them to TarReader through a MemorySource and compares
 * the entries, chunks and errors that come back with hand-written tables. The table tests go
 * through read_archive, which calls next() and, unless told not to, read_data() until the end or
 * the first error, and returns an Outcome; describe then turns each entry into one line of text,
 * so whole archives compare as lists of strings. Order matters: an entry's data can be read only
 * until the following next(), which skips whatever was left. Tests of short reads, cuts and byte
 * counts drive the reader directly and may ask the source how much it handed out. Outside Windows,
 * a last suite runs real tar programs on a generated tree and takes GNU tar's listing and the
 * files on disk as the reference.
 */
#include "tar/tar_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/tar_builder.h"

#ifndef _WIN32
#include <unistd.h>

#include <filesystem>
#endif

namespace pelorun {
namespace {

using testing::MemorySource;
using testing::SparseRun;
using testing::TarBuilder;
using testing::TarFormat;
using testing::TarHeader;
namespace tar_field = testing::tar_field;

constexpr std::uint64_t u64_max = UINT64_MAX;

// A 64-bit value needs at most 22 octal digits, so 24 characters always suffice and the error code
// of to_chars needs no check. to_chars writes no terminating NUL, hence the string is built from
// the returned end pointer. Example: 8 gives "10", with no leading zero.
std::string octal(std::uint64_t value) {
  char text[24];
  const auto result = std::to_chars(std::begin(text), std::end(text), value, 8);
  return std::string(text, result.ptr);
}

std::string repeated(char c, std::size_t count) { return std::string(count, c); }

// Escapes bytes that would make a failure message unreadable.
std::string printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    // The cast keeps bytes from 0x80 up positive where char is signed; otherwise they would be
    // widened to negative numbers and print as long runs of f.
    const auto u = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so a literal \x41 in a name cannot be mistaken for an
    // escaped byte. A space stays as it is.
    if (u >= 0x20 && u < 0x7F && c != '\\') {
      out += c;
    } else {
      // An escape is four characters and a NUL, so eight bytes are enough.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", u);
      out += escape;
    }
  }
  return out;
}

// One entry as read, reduced to what callers use.
struct Seen {
  // Raw bytes, which need not be valid UTF-8; describe escapes them only for display.
  std::string path;
  char type;
  std::uint64_t size;
  // Empty when the reader reports no link name, which is different from a link name of zero
  // length.
  std::optional<std::string> link;
  std::string content;  // stored data with holes filled in
  // The two counts are left out of describe, so comparisons by text do not cover them;
  // SparseMapBecomesChunks and the tool archives check them directly.
  std::size_t data_chunks;
  std::size_t hole_chunks;
};

// Path, type, size, link and content all go into one line, so a mismatch in any of them shows in a
// string comparison. The link part appears only when there is one. Chunk counts are not included,
// which lets expected rows pass zeros for them.
std::string describe(const Seen& entry) {
  std::string text = printable(entry.path) + " type=" + printable(std::string(1, entry.type)) +
                     " size=" + std::to_string(entry.size);
  if (entry.link) {
    text += " link=" + printable(*entry.link);
  }
  // Content of up to 64 bytes is shown in full; anything longer becomes its length and a hash, to
  // keep failure messages short. Both sides of a comparison pass through here, so they choose the
  // same form.
  if (entry.content.size() <= 64) {
    text += " data=" + printable(entry.content);
  } else {
    // Each byte is xored in and then multiplied, with unsigned wraparound, so the order of the
    // bytes counts too: two runs of a sparse file swapped by mistake would change the text. It is
    // a 64-bit digest, good enough for tests but not a proof of equality.
    std::uint64_t hash = 14695981039346656037u;
    for (const char c : entry.content) {
      hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
    }
    text += " data=" + std::to_string(entry.content.size()) + " bytes #" + std::to_string(hash);
  }
  return text;
}

struct Outcome {
  // Holds what was read before the error, if there was one. An entry whose own data failed to read
  // is not in it.
  std::vector<Seen> entries;
  std::optional<Error> error;
};

// Reads every entry's data, through buffers of an odd size, and lays it
// out by its chunks.
std::string read_content(TarReader& reader, const TarEntry& entry, std::optional<Error>& error) {
  // Works in two passes: first all stored bytes are collected, then the chunks decide where they
  // go. Holes take no bytes from the stored data. For an entry with a hole of 1024 and a data
  // chunk of 512, the result is 1024 zero bytes followed by the 512 stored ones. Plain files take
  // the same path, so their chunks must cover their data as well.
  std::string stored;
  // 1000 is not a multiple of the 512-byte block, so in longer entries the reads end in the middle
  // of blocks.
  std::array<std::byte, 1000> buffer;
  while (true) {
    Result<std::size_t> count = reader.read_data(buffer);
    if (!count) {
      // The empty string returned here is not a result; the caller has to look at the error first.
      error = count.error();
      return {};
    }
    // A count of zero is the end of the entry, so the buffer must never be empty, or the loop
    // would stop before reading anything.
    if (*count == 0) {
      break;
    }
    stored.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
  std::string content;
  std::size_t taken = 0;
  for (const TarDataChunk& chunk : entry.chunks) {
    if (chunk.hole) {
      content.append(chunk.length, '\0');
    } else {
      content += stored.substr(taken, chunk.length);
      // Only data chunks move the position in the stored bytes; for a hole it must stay where it
      // is.
      taken += chunk.length;
    }
  }
  return content;
}

// Tells apart the three outcomes of next(): an error, an empty optional at the end of the archive,
// or an entry. With read_data false nothing is read from an entry, so the following next() has to
// skip all of its data, and the content stays empty.
Outcome read_archive(ByteSource& source, bool read_data = true) {
  Outcome outcome;
  TarReader reader(source);
  while (true) {
    Result<std::optional<TarEntry>> next = reader.next();
    if (!next) {
      outcome.error = next.error();
      return outcome;
    }
    if (!*next) {
      return outcome;
    }
    const TarEntry& entry = **next;
    // The initialisers follow the order of the fields in Seen: the empty braces are the content,
    // filled in below, then come the data chunks and the hole chunks, counted by their hole flag.
    Seen seen{entry.path_bytes(), entry.type_flag(), entry.size, entry.link_name_bytes(), {},
              static_cast<std::size_t>(std::ranges::count(entry.chunks, false, &TarDataChunk::hole)),
              static_cast<std::size_t>(std::ranges::count(entry.chunks, true, &TarDataChunk::hole))};
    if (read_data) {
      seen.content = read_content(reader, entry, outcome.error);
      // Leaves before the entry is added, so a failure while reading data does not count as an
      // entry read.
      if (outcome.error) {
        return outcome;
      }
    }
    outcome.entries.push_back(std::move(seen));
  }
}

// Runs over a string, with at most max_read bytes handed out per read of the source; SIZE_MAX
// means no practical limit. The source lives only for this call, which is enough because Outcome
// keeps its own strings.
Outcome read_archive(const std::string& bytes, std::size_t max_read = SIZE_MAX, bool read_data = true) {
  MemorySource source(bytes, max_read);
  return read_archive(source, read_data);
}

std::vector<std::string> descriptions(const std::vector<Seen>& entries) {
  std::vector<std::string> out;
  for (const Seen& entry : entries) {
    out.push_back(describe(entry));
  }
  return out;
}

// Comparing this text with "(no error)", instead of testing a flag, makes a failing test print the
// error it got.
std::string error_text(const Outcome& outcome) { return outcome.error ? outcome.error->text() : "(no error)"; }

// --- Archives read to the end -------------------------------------------

struct Expected {
  // Same meaning as in Seen. For sparse files the size and the content are those of the full file,
  // holes included, not of the stored data.
  std::string path;
  char type;
  std::uint64_t size;
  std::optional<std::string> link;
  std::string content;
};

struct ReadCase {
  const char* name;
  // The finished bytes, which need not have end blocks: running out of data on a block boundary is
  // a normal end.
  std::string archive;
  std::vector<Expected> expected;
};

// Starts from zeros and lays each run over them, which is what the reader's chunks must add up to.
// Runs must lie within real_size: one reaching past it would lengthen the string, and one starting
// past it would throw. An empty run at exactly real_size is allowed and changes nothing.
std::string sparse_content(std::uint64_t real_size, const std::vector<SparseRun>& runs) {
  std::string content(real_size, '\0');
  for (const SparseRun& run : runs) {
    content.replace(run.offset, run.data.size(), run.data);
  }
  return content;
}

// 30 runs and an empty one that ends the file in a hole, as GNU tar writes
// it: 4 in the header, 21 in a first extension block, 6 in a second.
constexpr std::uint64_t many_runs_size = 31 * 4096;
std::vector<SparseRun> many_runs() {
  std::vector<SparseRun> runs;
  for (std::uint64_t i = 0; i < 30; ++i) {
    // Each run is 512 bytes, 1024 bytes into its own 4096-byte stretch, so the file starts with a
    // hole. The last one covers 119808 to 120320 of 126976 bytes. Letters differ from run to run,
    // starting again at A after 26, so neighbouring runs that trade places are noticed.
    runs.push_back({i * 4096 + 1024, repeated(static_cast<char>('A' + i % 26), 512)});
  }
  runs.push_back({many_runs_size, ""});
  return runs;
}

std::vector<ReadCase> read_cases() {
  const std::string hello = "hello";
  // Exactly one block, so the entry needs no padding; hello, with 5 bytes, needs 507.
  const std::string block = repeated('b', 512);
  // 154 bytes, more than the 100 of the header's name field, so it can only arrive through a pax
  // record or a GNU long name. The same goes for long_target and the link name field.
  const std::string long_name = "dir/" + repeated('n', 150);
  const std::string long_target = repeated('t', 300);
  const std::vector<SparseRun> runs = many_runs();
  const std::uint64_t runs_size = many_runs_size;
  // One stored run, then an empty run at 4096 that only marks where the file ends: bytes 512 to
  // 4096 are a hole.
  const std::vector<SparseRun> tail_hole{{0, repeated('a', 512)}, {4096, ""}};

  TarHeader binary_size(TarFormat::gnu, "bin", '0');
  binary_size.binary(tar_field::size, 5);
  // The explicit length of 12 in the call below keeps the zero bytes, at which a plain C string
  // would end. The high bit of the first byte marks the field as binary; the three ff bytes that
  // follow lie outside the last eight, which hold 5.
  TarHeader binary_size_junk(TarFormat::gnu, "bin", '0');
  // Only the last 8 bytes of a 12-byte binary field count.
  binary_size_junk.raw(tar_field::size, std::string("\x80\xff\xff\xff\0\0\0\0\0\0\0\x05", 12));
  // Only descriptor 1 is filled in; descriptor 0 stays blank. A reader that stopped at the first
  // blank one would miss the run. The full size is 1024 + 512 = 1536, with 512 bytes stored.
  TarHeader blank_descriptor(TarFormat::gnu, "s", 'S', 512);
  blank_descriptor.sparse(1, 1024, 512).real_size(1536);

  // The pax size rows fix a precedence: a pax size counts only when the header says 0. Header 5
  // with pax 9 gives 5, header 0 with pax 5 gives 5, and of two pax sizes, 3 and then 5, the first
  // one counts. A malformed pax record is passed over and later ones still apply: "5 x=y" with its
  // newline is 6 bytes long, not 5, yet the size after it is used. An empty line, however, ends
  // the records. For names, a GNU long name wins over a pax path.
  return {
      {"no data at all", "", {}},
      {"end blocks only", TarBuilder().end().bytes(), {}},
      {"one zero block, then anything", TarBuilder().end(1).raw("not a header").bytes(), {}},
      {"ends on a block boundary without end blocks",
       TarBuilder().file("a", hello).file("b", block).bytes(),
       {{"a", '0', 5, {}, hello}, {"b", '0', 512, {}, block}}},
      {"kinds",
       TarBuilder().directory("d/").file("d/f", hello).symlink("d/l", "f").hard_link("d/h", "d/f").end().bytes(),
       {{"d/", '5', 0, {}, ""}, {"d/f", '0', 5, {}, hello}, {"d/l", '2', 0, "f", ""}, {"d/h", '1', 0, "d/f", ""}}},
      {"ustar prefix and name",
       TarBuilder().header(TarHeader(TarFormat::ustar, "name").prefix("some/dir")).end().bytes(),
       {{"some/dir/name", '0', 0, {}, ""}}},
      {"GNU header has no prefix",
       TarBuilder().header(TarHeader(TarFormat::gnu, "name").raw(tar_field::atime, "11")).end().bytes(),
       {{"name", '0', 0, {}, ""}}},
      {"old header: name only",
       TarBuilder().header(TarHeader(TarFormat::v7, "name", '\0', 5).prefix("ignored")).data(hello).end().bytes(),
       {{"name", '\0', 5, {}, hello}}},
      {"size with spaces and a plus",
       TarBuilder().header(TarHeader(TarFormat::ustar, "a").raw(tar_field::size, " +5 ")).data(hello).bytes(),
       {{"a", '0', 5, {}, hello}}},
      {"size with a trailing Unicode space",
       TarBuilder().header(TarHeader(TarFormat::ustar, "a").raw(tar_field::size, " 5\xE3\x80\x80")).data(hello).bytes(),
       {{"a", '0', 5, {}, hello}}},
      {"size cut at its first NUL",
       TarBuilder().header(TarHeader(TarFormat::ustar, "a").raw(tar_field::size, std::string("5\0zz", 4))).data(hello).bytes(),
       {{"a", '0', 5, {}, hello}}},
      {"binary size", TarBuilder().header(binary_size).data(hello).bytes(), {{"bin", '0', 5, {}, hello}}},
      {"binary size, leading bytes ignored", TarBuilder().header(binary_size_junk).data(hello).bytes(),
       {{"bin", '0', 5, {}, hello}}},
      {"pax size when the header says 0",
       TarBuilder().pax({{"size", "5"}}).header(TarHeader(TarFormat::ustar, "a")).data(hello).end().bytes(),
       {{"a", '0', 5, {}, hello}}},
      {"pax size not used when the header has one",
       TarBuilder().pax({{"size", "9"}}).file("a", hello).end().bytes(), {{"a", '0', 5, {}, hello}}},
      {"pax size after a malformed record",
       TarBuilder().pax_data("5 x=y\n" + testing::pax_record("size", "5")).header(TarHeader(TarFormat::ustar, "a"))
           .data(hello).bytes(),
       {{"a", '0', 5, {}, hello}}},
      {"pax size not a decimal number",
       TarBuilder().pax({{"size", "5x"}}).header(TarHeader(TarFormat::ustar, "a")).end().bytes(),
       {{"a", '0', 0, {}, ""}}},
      {"pax: the first size record counts",
       TarBuilder().pax({{"size", "3"}, {"size", "5"}}).header(TarHeader(TarFormat::ustar, "a")).data("abc").bytes(),
       {{"a", '0', 3, {}, "abc"}}},
      {"pax path and linkpath",
       TarBuilder().pax({{"mtime", "1.5"}, {"path", long_name}, {"linkpath", long_target}}).symlink("short", "t")
           .end().bytes(),
       {{long_name, '2', 0, long_target, ""}}},
      {"pax records stop at an empty line",
       TarBuilder().pax_data(testing::pax_record("a", "b") + "\n" + testing::pax_record("path", "no")).file("a", "")
           .bytes(),
       {{"a", '0', 0, {}, ""}}},
      {"pax record with a wrong length is ignored",
       TarBuilder().pax_data("99 path=no\n").file("a", "").bytes(), {{"a", '0', 0, {}, ""}}},
      {"pax record without '=' is ignored",
       TarBuilder().pax_data("13 pathwrong\n").file("a", "").bytes(), {{"a", '0', 0, {}, ""}}},
      {"pax global header is an entry of its own",
       TarBuilder().pax({{"comment", "x"}}, 'g').file("a", hello).end().bytes(),
       {{"pax_global_header", 'g', 13, {}, "13 comment=x\n"}, {"a", '0', 5, {}, hello}}},
      {"GNU long name and long link name",
       TarBuilder().gnu_long_name(long_name).gnu_long_link(long_target).symlink("short", "t", TarFormat::gnu)
           .end().bytes(),
       {{long_name, '2', 0, long_target, ""}}},
      {"GNU long name over pax path",
       TarBuilder().gnu_long_name("from-gnu").pax({{"path", "from-pax"}}).file("header", "").end().bytes(),
       {{"from-gnu", '0', 0, {}, ""}}},
      {"GNU long name in a ustar header",
       TarBuilder().header(TarHeader(TarFormat::ustar, "x", 'L', 4)).data("long").file("short", "").bytes(),
       {{"long", '0', 0, {}, ""}}},
      {"'L' in an old header is an ordinary entry",
       TarBuilder().header(TarHeader(TarFormat::v7, "v7name", 'L', 5)).data(hello).file("b", "x").bytes(),
       {{"v7name", 'L', 5, {}, hello}, {"b", '0', 1, {}, "x"}}},
      {"'x' in an old header is an ordinary entry",
       TarBuilder().header(TarHeader(TarFormat::v7, "v7pax", 'x', 12)).data("10 path=y\n\0\0").file("b", "").bytes(),
       {{"v7pax", 'x', 12, {}, std::string("10 path=y\n\0\0", 12)}, {"b", '0', 0, {}, ""}}},
      {"sparse file with two extension blocks, then a file",
       TarBuilder().gnu_sparse_file("s", runs_size, runs).file("after", hello).end().bytes(),
       {{"s", 'S', runs_size, {}, sparse_content(runs_size, runs)}, {"after", '0', 5, {}, hello}}},
      {"sparse file ending in a hole",
       TarBuilder().gnu_sparse_file("s", 4096, tail_hole).end().bytes(),
       {{"s", 'S', 4096, {}, sparse_content(4096, tail_hole)}}},
      {"sparse descriptor with a blank field is passed over",
       TarBuilder().header(blank_descriptor).data(block).end().bytes(),
       {{"s", 'S', 1536, {}, repeated('\0', 1024) + block}}},
  };
}

TEST(TarReaderTest, ReadsArchivesToTheEnd) {
  for (const ReadCase& row : read_cases()) {
    // Built once per archive, since the result must be the same for each read limit. The two zeros
    // are the chunk counts, which describe does not print.
    std::vector<std::string> expected;
    for (const Expected& entry : row.expected) {
      expected.push_back(describe({entry.path, entry.type, entry.size, entry.link, entry.content, 0, 0}));
    }
    // Short reads from the stream below must not change anything.
    for (const std::size_t max_read : {SIZE_MAX, std::size_t{7}, std::size_t{1}}) {
      SCOPED_TRACE(std::string(row.name) + ", reads of at most " + std::to_string(max_read));
      // A new source and reader for each limit. A limit of 7 does not divide 512, so headers and
      // blocks have to be pieced together from uneven reads.
      const Outcome outcome = read_archive(row.archive, max_read);
      EXPECT_EQ(error_text(outcome), "(no error)");
      EXPECT_EQ(descriptions(outcome.entries), expected);
    }
  }
}

// Checks the counts that describe leaves out. The 31 runs give 30 data chunks, because the empty
// last run adds none. The holes number 31: one before each data run, including the first, and the
// one at the end of the file.
TEST(TarReaderTest, SparseMapBecomesChunks) {
  const Outcome outcome = read_archive(TarBuilder().gnu_sparse_file("s", many_runs_size, many_runs()).bytes());
  ASSERT_EQ(error_text(outcome), "(no error)");
  ASSERT_EQ(outcome.entries.size(), 1u);
  EXPECT_EQ(outcome.entries[0].data_chunks, 30u);
  EXPECT_EQ(outcome.entries[0].hole_chunks, 31u);
}

// --- Errors --------------------------------------------------------------

struct ErrorCase {
  const char* name;
  std::string archive;
  // Compared word for word, so a change to a message in the reader must be made here too.
  std::string text;
  ErrorKind kind;
  // Entries handed out before the failure. It is 1 where the damage lies behind a good header,
  // because a cut in an entry's data or padding is noticed only when the following next() skips
  // over it.
  std::size_t entries_before = 0;
};

// The size field of a sparse header counts only the bytes stored in the archive; real_size is the
// length of the whole file with its holes. The error rows set the two apart on purpose, and add
// runs to the returned header.
TarHeader sparse_header(std::uint64_t stored, std::uint64_t real_size) {
  TarHeader header(TarFormat::gnu, "sparse.bin", 'S', stored);
  header.real_size(real_size);
  return header;
}

// Several rows also fix which check comes first. The 8 GiB long name has only 3 bytes behind its
// header and must still fail on the limit, not on the missing data: 077777777777 octal is
// 8589934591. In the row where a pax header sizes a long name, the long name's own size is 0, so
// the pax value, 2^40, takes effect and breaks the limit.
std::vector<ErrorCase> error_cases() {
  constexpr ErrorKind end = ErrorKind::unexpected_end_of_data;
  constexpr ErrorKind bad = ErrorKind::invalid_data;
  const std::string a512 = repeated('a', 512);
  // Position and width of the first sparse descriptor's two fields in a GNU header; the length
  // follows the offset directly, 386 + 12 = 398. Writing them by field allows values that are not
  // numbers or do not fit in octal.
  const testing::TarField descriptor_offset{386, 12};
  const testing::TarField descriptor_length{398, 12};

  // The stored sum is the right one plus 1. Tar counts the checksum field as spaces when summing,
  // so writing the new digits does not change what the right sum is.
  TarHeader off_by_one(TarFormat::ustar, "a.txt");
  off_by_one.checksum(octal(testing::tar_checksum(off_by_one.block()) + 1));
  // 2^50 does not fit in the 11 octal digits of a size field, which end at 8589934591, so it is
  // written in binary.
  TarHeader huge_pax(TarFormat::ustar, "p", 'x');
  huge_pax.binary(tar_field::size, std::uint64_t{1} << 50);

  // For "next header past 64 bits" the size is 2^64 - 601. That fits, and so does its sum with the
  // 512-byte header; but padded to whole blocks it is 2^64 - 512, and the next header would start
  // at exactly 2^64. The sparse rows break one rule each: with runs 0 to 1024 and 512 to 1024, the
  // second starts before the first has ended; runs that end at 1536 fall short of a full size of
  // 5000; and one run of 512 leaves half of 1024 stored bytes unused.
  return {
      {"cut inside the first header", TarBuilder().file("a.txt", "hello").cut(100).bytes(),
       "failed to read entire block", end},
      {"cut inside a later header", TarBuilder().file("a.txt", "hello").file("b", "").cut(1024 + 511).bytes(),
       "failed to read entire block", end, 1},
      {"checksum zero", TarBuilder().header(TarHeader(TarFormat::ustar, "a.txt").checksum("0000000")).bytes(),
       "archive header checksum mismatch", bad},
      {"checksum off by one", TarBuilder().header(off_by_one).bytes(), "archive header checksum mismatch", bad},
      {"checksum not octal", TarBuilder().header(TarHeader(TarFormat::ustar, "a.txt").checksum("12x4")).bytes(),
       "numeric field was not a number: 12x4 when getting cksum for a.txt", bad},
      {"checksum not UTF-8", TarBuilder().header(TarHeader(TarFormat::gnu, "b\xfe").checksum("1\xff")).bytes(),
       "numeric field did not have utf-8 text: 1\xEF\xBF\xBD when getting cksum for b\xEF\xBF\xBD", bad},
      {"size not UTF-8, spaces trimmed",
       TarBuilder().header(TarHeader(TarFormat::ustar, "a.txt").raw(tar_field::size, " 1\xff" "2\t ")).bytes(),
       "numeric field did not have utf-8 text: 1\xEF\xBF\xBD" "2 when getting size for a.txt", bad},
      {"size not UTF-8, trailing NULs dropped",
       TarBuilder().header(TarHeader(TarFormat::ustar, "a.txt").raw(tar_field::size, std::string(" 7\xfe \0\0", 6))).bytes(),
       "numeric field did not have utf-8 text: 7\xEF\xBF\xBD when getting size for a.txt", bad},
      {"size not octal", TarBuilder().header(TarHeader(TarFormat::ustar, "a.txt").raw(tar_field::size, " 12389 ")).bytes(),
       "numeric field was not a number: 12389 when getting size for a.txt", bad},
      {"size blank", TarBuilder().header(TarHeader(TarFormat::ustar, "a.txt").raw(tar_field::size, "   ")).bytes(),
       "numeric field was not a number:  when getting size for a.txt", bad},
      {"size negative", TarBuilder().header(TarHeader(TarFormat::ustar, "a.txt").raw(tar_field::size, "-1")).bytes(),
       "numeric field was not a number: -1 when getting size for a.txt", bad},
      {"size with two plus signs",
       TarBuilder().header(TarHeader(TarFormat::ustar, "a.txt").raw(tar_field::size, "++1")).bytes(),
       "numeric field was not a number: ++1 when getting size for a.txt", bad},
      {"size names the ustar prefix and repairs the name",
       TarBuilder().header(TarHeader(TarFormat::ustar, "f\xff").prefix("dir/sub").raw(tar_field::size, "x")).bytes(),
       "numeric field was not a number: x when getting size for dir/sub/f\xEF\xBF\xBD", bad},
      {"size names the header, not the long name",
       TarBuilder().gnu_long_name("long/name").header(TarHeader(TarFormat::gnu, "short").raw(tar_field::size, "9"))
           .bytes(),
       "numeric field was not a number: 9 when getting size for short", bad},
      {"size overflow", TarBuilder().header(TarHeader(TarFormat::gnu, "big").binary(tar_field::size, u64_max)).bytes(),
       "size overflow", bad},
      {"next header past 64 bits",
       TarBuilder().header(TarHeader(TarFormat::gnu, "big").binary(tar_field::size, u64_max - 600)).bytes(),
       "size overflow", bad},
      {"cut inside data", TarBuilder().file("a.txt", repeated('d', 1000)).cut(512 + 600).bytes(),
       "unexpected EOF during skip", end, 1},
      {"cut inside padding", TarBuilder().file("a.txt", "hello").cut(512 + 100).bytes(),
       "unexpected EOF during skip", end, 1},
      {"two long names", TarBuilder().gnu_long_name("a").gnu_long_name("b").file("c", "").bytes(),
       "two long name entries describing the same member", bad},
      {"two long link names", TarBuilder().gnu_long_link("a").gnu_long_link("b").symlink("c", "d").bytes(),
       "two long name entries describing the same member", bad},
      {"two pax headers", TarBuilder().pax({{"path", "a"}}).pax({{"path", "b"}}).file("c", "").bytes(),
       "two pax extensions entries describing the same member", bad},
      {"long name, then end blocks", TarBuilder().gnu_long_name("a").end().bytes(),
       "members found describing a future member but no future member found", end},
      {"long link name, then end of data", TarBuilder().gnu_long_link("a").bytes(),
       "members found describing a future member but no future member found", end},
      {"pax header, then end blocks", TarBuilder().pax({{"path", "a"}}).end().bytes(),
       "members found describing a future member but no future member found", end},
      {"long name cut in its data", TarBuilder().gnu_long_name(repeated('n', 300)).cut(512 + 100).bytes(),
       "unexpected EOF during skip", end},
      {"long name of 8 GiB, 3 bytes there",
       TarBuilder().header(TarHeader(TarFormat::gnu, "././@LongLink", 'L', 077777777777)).raw("abc").bytes(),
       "long name entry of 8589934591 bytes exceeds the limit of 1048576 bytes", bad},
      {"pax header of 2^50 bytes, a record there", TarBuilder().header(huge_pax).raw("10 path=x\n").bytes(),
       "pax extensions entry of 1125899906842624 bytes exceeds the limit of 1048576 bytes", bad},
      {"long name sized by the pax header before it",
       TarBuilder().pax({{"size", "1099511627776"}}).header(TarHeader(TarFormat::gnu, "././@LongLink", 'L')).bytes(),
       "long name entry of 1099511627776 bytes exceeds the limit of 1048576 bytes", bad},
      {"sparse in a ustar header", TarBuilder().header(TarHeader(TarFormat::ustar, "s", 'S')).end().bytes(),
       "sparse entry type listed but not GNU header", bad},
      {"sparse in an old header", TarBuilder().header(TarHeader(TarFormat::v7, "s", 'S')).end().bytes(),
       "sparse entry type listed but not GNU header", bad},
      {"sparse run not aligned", TarBuilder().gnu_sparse_file("s", 2048, {{0, "abc"}, {1024, "def"}}).bytes(),
       "previous block in sparse file was not aligned to 512-byte boundary", bad},
      {"sparse runs out of order", TarBuilder().gnu_sparse_file("s", 2048, {{1024, a512}, {0, a512}}).bytes(),
       "out of order or overlapping sparse blocks", bad},
      {"sparse runs overlapping",
       TarBuilder().gnu_sparse_file("s", 2048, {{0, a512 + a512}, {512, a512}}).bytes(),
       "out of order or overlapping sparse blocks", bad},
      {"sparse run past 64 bits",
       TarBuilder().header(sparse_header(1, 0).binary(descriptor_offset, u64_max).octal(descriptor_length, 1))
           .data("x").bytes(),
       "more bytes listed in sparse file than u64 can hold", bad},
      {"sparse runs longer than stored",
       TarBuilder().header(sparse_header(512, 1024).sparse(0, 0, 1024)).data(a512).bytes(),
       "sparse file consumed more data than the header listed", bad},
      {"sparse extension missing",
       TarBuilder().header(sparse_header(512, 512).sparse(0, 0, 512).extended(true)).bytes(),
       "failed to read extension", end},
      {"sparse extension cut",
       TarBuilder().header(sparse_header(512, 512).sparse(0, 0, 512).extended(true)).raw(repeated('\0', 100)).bytes(),
       "failed to read extension", end},
      {"sparse runs short of the full size", TarBuilder().gnu_sparse_file("s", 5000, {{0, a512}, {1024, a512}}).bytes(),
       "mismatch in sparse file chunks and size in header", bad},
      {"sparse runs short of the stored size",
       TarBuilder().header(sparse_header(1024, 512).sparse(0, 0, 512)).data(a512 + a512).bytes(),
       "mismatch in sparse file chunks and entry size in header", bad},
      {"sparse offset not octal",
       TarBuilder().header(sparse_header(0, 0).raw(descriptor_offset, "zz").raw(descriptor_length, "1")).bytes(),
       "numeric field was not a number: zz when getting offset from sparse header", bad},
      {"sparse length not octal",
       TarBuilder().header(sparse_header(0, 0).raw(descriptor_offset, "0").raw(descriptor_length, "9")).bytes(),
       "numeric field was not a number: 9 when getting length from sparse header", bad},
      {"sparse offset not octal in an extension",
       TarBuilder().header(sparse_header(0, 0).extended(true)).raw("8" + repeated('\0', 11) + "1" + repeated('\0', 499))
           .bytes(),
       "numeric field was not a number: 8 when getting offset from sparse header", bad},
      {"sparse full size not octal", TarBuilder().header(sparse_header(0, 0).raw(tar_field::real_size, "q")).bytes(),
       "numeric field was not a number: q when getting real_size for sparse.bin", bad},
  };
}

TEST(TarReaderTest, ReportsBrokenArchives) {
  for (const ErrorCase& row : error_cases()) {
    SCOPED_TRACE(row.name);
    // Entries are skipped, not read, so that the skip itself meets the cut.
    const Outcome outcome = read_archive(row.archive, SIZE_MAX, false);
    // Must be fatal, because the lines below use the error. A row that gives no error therefore
    // ends the test, and the rows after it are not run.
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->text(), row.text);
    EXPECT_EQ(outcome.error->kind(), row.kind);
    // Catches both an error reported too late and good entries lost before it.
    EXPECT_EQ(outcome.entries.size(), row.entries_before);
  }
}

// GNU long names, long link names and pax headers are held in memory whole:
// one over the limit fails on its header, before any of its data is read.
TEST(TarReaderTest, HeldMetadataEntriesAreBounded) {
  struct Row {
    const char* name;
    char type;
    std::uint64_t size;
    std::string text;  // empty: read whole
  };
  // Sizes come from the reader's constant, but the messages below, and some in error_cases, spell
  // out 1048576. Changing the limit means changing those texts as well.
  const std::uint64_t limit = max_held_entry_size;
  const Row rows[] = {
      {"long name at the limit", 'L', limit, ""},
      {"long name one byte over", 'L', limit + 1, "long name entry of 1048577 bytes exceeds the limit of 1048576 bytes"},
      {"long link name at the limit", 'K', limit, ""},
      {"long link name one byte over", 'K', limit + 1,
       "long link name entry of 1048577 bytes exceeds the limit of 1048576 bytes"},
      {"pax header at the limit", 'x', limit, ""},
      {"pax header one byte over", 'x', limit + 1,
       "pax extensions entry of 1048577 bytes exceeds the limit of 1048576 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A pax header of valid records with padding after an empty line.
    std::string data = row.type == 'x' ? testing::pax_record("path", "p") + "\n" : "p";
    // Fills up to exactly the size in the header. Spaces after the empty line are never parsed as
    // records, so the pax case stays valid at any length; for names, the added letters become part
    // of the name.
    data.resize(row.size, row.type == 'x' ? ' ' : 'n');
    MemorySource source(
        TarBuilder().header(TarHeader(TarFormat::gnu, "././@LongLink", row.type, row.size)).data(data).file("f", "").bytes());
    TarReader reader(source);
    Result<std::optional<TarEntry>> entry = reader.next();
    // An empty text stands for success. The held value then has to show up on the file "f" that
    // follows, not as an entry of its own.
    if (row.text.empty()) {
      ASSERT_TRUE(entry.has_value()) << entry.error().text();
      ASSERT_TRUE(entry->has_value());
      // Type K fills the link name, the other two the path. A missing link name becomes an empty
      // string here, so it fails the comparison instead of being dereferenced.
      const std::string held =
          row.type == 'K' ? (*entry)->link_name_bytes().value_or("") : (*entry)->path_bytes();
      EXPECT_EQ(held, row.type == 'x' ? "p" : data);
      continue;
    }
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().text(), row.text);
    EXPECT_EQ(entry.error().kind(), ErrorKind::invalid_data);
    // Only the header block has left the source, so the limit was applied before any of the data
    // was asked for.
    EXPECT_EQ(source.handed_out(), tar_block_size);
  }
}

// --- Reading data and the stream below -----------------------------------

Result<std::string> read_some(TarReader& reader, std::size_t buffer_size) {
  std::string buffer(buffer_size, '\0');
  PELORUN_TRY_ASSIGN(const std::size_t count, reader.read_data(std::as_writable_bytes(std::span(buffer))));
  buffer.resize(count);
  return buffer;
}

TEST(TarReaderTest, ReadDataStopsAtTheEntryEnd) {
  MemorySource source(TarBuilder().file("a", "hello").file("b", "world").end().bytes());
  TarReader reader(source);
  // Reading before the first next(), with an empty buffer, must succeed and not report an error.
  ASSERT_TRUE(reader.read_data(std::span<std::byte>()).has_value());
  ASSERT_EQ(reader.next().value()->path_bytes(), "a");
  EXPECT_EQ(read_some(reader, 4096).value(), "hello");
  // The entry is used up: a further read gives nothing and does not run on into the padding or the
  // next header.
  EXPECT_EQ(read_some(reader, 4096).value(), "");
  ASSERT_EQ(reader.next().value()->path_bytes(), "b");
  EXPECT_EQ(read_some(reader, 2).value(), "wo");
  // Three bytes of "world" are still unread. next() has to pass over them and the padding to find
  // the end blocks.
  EXPECT_FALSE(reader.next().value().has_value());
  // After the end of the archive there is no current entry, and a read gives zero bytes, not an
  // error.
  EXPECT_EQ(read_some(reader, 4096).value(), "");
}

// The source hands out at most 3 bytes per read, so a buffer of 100 gets only 3: read_data passes
// a short read on and does not fill the buffer. The next() after it must then skip the other 4997
// bytes and 120 of padding, also in small steps.
TEST(TarReaderTest, PartlyReadEntryIsSkipped) {
  MemorySource source(TarBuilder().file("a", repeated('x', 5000)).file("b", "world").bytes(), 3);
  TarReader reader(source);
  ASSERT_TRUE(reader.next().value().has_value());
  EXPECT_EQ(read_some(reader, 100).value(), "xxx");
  ASSERT_EQ(reader.next().value()->path_bytes(), "b");
  EXPECT_EQ(read_some(reader, 100).value(), "wor");
}

// A cut is not an error for read_data: it returns the 600 bytes that exist and then zero, just
// like a complete entry. Only the following next() reports it. Code that needs to know an entry
// was whole must compare the count with the size or go on to next().
TEST(TarReaderTest, CutDataReadsShortThenFailsToSkip) {
  MemorySource source(TarBuilder().file("a", repeated('x', 1000)).cut(512 + 600).bytes());
  TarReader reader(source);
  ASSERT_TRUE(reader.next().value().has_value());
  EXPECT_EQ(read_some(reader, 4096).value(), repeated('x', 600));
  EXPECT_EQ(read_some(reader, 4096).value(), "");
  const Result<std::optional<TarEntry>> next = reader.next();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().text(), "unexpected EOF during skip");
}

TEST(TarReaderTest, NothingIsReadAfterTheEnd) {
  MemorySource source(TarBuilder().file("a", "hello").end(1).raw(repeated('z', 2048)).bytes());
  TarReader reader(source);
  ASSERT_TRUE(reader.next().value().has_value());
  EXPECT_FALSE(reader.next().value().has_value());
  // Asked again after the end, the reader gives the same answer and leaves the source alone.
  EXPECT_FALSE(reader.next().value().has_value());
  // Header, data block and one zero block, 3 * 512 = 1536. A single zero block ends the archive,
  // and the bytes behind it are not touched.
  EXPECT_EQ(source.handed_out(), 1536u);
}

TEST(TarReaderTest, NothingIsReadAfterAnError) {
  MemorySource source(TarBuilder().header(TarHeader(TarFormat::ustar, "a").checksum("1")).file("b", "").bytes());
  TarReader reader(source);
  EXPECT_FALSE(reader.next().has_value());
  // After an error, next() reports the end, not the error again. A caller that drops the first
  // result would take a broken archive for a finished one.
  EXPECT_FALSE(reader.next().value().has_value());
  // Just the bad header was read; the good entry behind it is not tried.
  EXPECT_EQ(source.handed_out(), 512u);
}

struct StreamFailureCase {
  const char* name;
  // Position in the archive, counted from its start, at which the source begins to fail.
  std::size_t fail_at;
  // Passed to read_archive as read_data, which applies to the whole archive; in the one row that
  // sets it, the failure already lies in the first entry's data.
  bool read_first_entry;
};

TEST(TarReaderTest, StreamErrorsPassThrough) {
  // The offsets in the table below depend on this layout: header of "a" at 0, its data from 512 to
  // 1512, padding to 1536, the long name's header at 1536, its data at 2048, and the header of "b"
  // at 2560. Changing the names or sizes here moves the failures to other places.
  const std::string archive =
      TarBuilder().file("a", repeated('x', 1000)).gnu_long_name(repeated('n', 200)).file("b", "").end().bytes();
  const StreamFailureCase cases[] = {
      {"while the first header is read", 100, false},
      {"while data is skipped", 700, false},
      {"while data is read", 700, true},
      {"while a long name is read", 2048 + 100, false},
      {"while a later header is read", 2560 + 10, false},
  };
  for (const StreamFailureCase& row : cases) {
    SCOPED_TRACE(row.name);
    MemorySource source(archive);
    source.fail_at(row.fail_at, Error::from_os(ErrorKind::other, 23, "Data error (os error 23)"));
    const Outcome outcome = read_archive(source, row.read_first_entry);
    ASSERT_TRUE(outcome.error.has_value());
    // Text, kind and system code must arrive as the source gave them, not replaced by the reader's
    // own messages for missing data.
    EXPECT_EQ(outcome.error->text(), "Data error (os error 23)");
    EXPECT_EQ(outcome.error->kind(), ErrorKind::other);
    EXPECT_EQ(outcome.error->os_code(), 23u);
  }
}

// --- Header fields -------------------------------------------------------

struct FieldCase {
  const char* name;
  TarHeader header;
  // Empty when the field cannot be read as a number. Such a mode or mtime must not make next()
  // fail, unlike a bad size or checksum.
  std::optional<std::uint32_t> mode;
  std::optional<std::uint64_t> mtime;
  // Both flags false stands for an old header. They are never both true in the table.
  bool ustar;
  bool gnu;
};

TEST(TarReaderTest, ReadsHeaderFields) {
  // Rows that set neither field expect 0644 and 1700000000, the values a new TarHeader carries.
  // The ustar magic alone is not enough: with a blank version the header counts as neither ustar
  // nor GNU. The mtime of 2^40 is beyond what 11 octal digits hold, so only the binary form can
  // carry it.
  const FieldCase cases[] = {
      {"ustar defaults", TarHeader(TarFormat::ustar, "a"), 0644, 1700000000, true, false},
      {"GNU", TarHeader(TarFormat::gnu, "a").mode(0444).mtime(0), 0444, 0, false, true},
      {"old", TarHeader(TarFormat::v7, "a").mode(07777), 07777, 1700000000, false, false},
      {"magic without version",
       TarHeader(TarFormat::ustar, "a").raw(tar_field::version, "  "), 0644, 1700000000, false, false},
      {"binary mtime, mode unreadable",
       TarHeader(TarFormat::gnu, "a").binary(tar_field::mtime, 1ull << 40).raw(tar_field::mode, "rw"), std::nullopt,
       1ull << 40, false, true},
      {"binary mode", TarHeader(TarFormat::gnu, "a").binary(tar_field::mode, 0444), 0444, 1700000000, false, true},
      {"mtime unreadable", TarHeader(TarFormat::gnu, "a").raw(tar_field::mtime, "x"), 0644, std::nullopt, false,
       true},
  };
  for (const FieldCase& row : cases) {
    SCOPED_TRACE(row.name);
    MemorySource source(TarBuilder().header(row.header).bytes());
    TarReader reader(source);
    const Result<std::optional<TarEntry>> entry = reader.next();
    ASSERT_TRUE(entry.has_value() && entry->has_value());
    EXPECT_EQ((*entry)->mode(), row.mode);
    EXPECT_EQ((*entry)->mtime(), row.mtime);
    EXPECT_EQ((*entry)->is_ustar(), row.ustar);
    EXPECT_EQ((*entry)->is_gnu(), row.gnu);
    // These headers set no link name, and that must come back as no value, not as an empty string.
    EXPECT_EQ((*entry)->link_name_bytes(), std::nullopt);
  }
}

// --- Archives made by GNU tar and bsdtar ---------------------------------

#ifndef _WIN32

std::string run_capture(const std::string& command) {
  // Captures standard output only. Failures are recorded without stopping, since the fatal
  // assertions cannot be used in a function that returns a value; the caller still gets the text
  // read so far.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return out;
  }
  std::array<char, 4096> buffer;
  std::size_t count = 0;
  while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    out.append(buffer.data(), count);
  }
  // pclose waits for the command and returns its status, so zero means it ran and exited with
  // success.
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string and
  // no error, so a wrong path shows up only as a mismatch of contents.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What `tar -tv` says of an entry: kind letter, size, path, link target.
struct Listed {
  char kind;
  std::uint64_t size;
  std::string path;
  std::optional<std::string> link;
  // Lets whole vectors be compared; the order of the entries counts.
  bool operator==(const Listed&) const = default;
};

// GoogleTest finds this operator through the type's namespace and uses it to print lists that
// differ.
std::ostream& operator<<(std::ostream& out, const Listed& entry) {
  out << entry.kind << ' ' << entry.size << ' ' << entry.path;
  if (entry.link) {
    out << " -> " << *entry.link;
  }
  return out;
}

// GNU tar's listing; the tree has no spaces in its names.
std::vector<Listed> list_with_gnu_tar(const std::string& archive) {
  std::vector<Listed> listed;
  std::istringstream lines(run_capture("tar -tvf '" + archive + "'"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string mode, owner, size, date, time, path;
    // Splits at white space, which is why names in the tree must not contain any. From "lrwxrwxrwx
    // user/group 0 DATE TIME dir/sym -> a.txt", the path becomes dir/sym and " -> a.txt" is left
    // for the step below.
    words >> mode >> owner >> size >> date >> time >> path;
    Listed entry{mode[0], std::stoull(size), path, std::nullopt};
    std::string rest;
    std::getline(words, rest);
    // The space after the path is still there, so it belongs to the prefix: 4 characters for " ->
    // " and 9 for " link to ", which GNU tar prints for hard links.
    if (rest.starts_with(" -> ")) {
      entry.link = rest.substr(4);
    } else if (rest.starts_with(" link to ")) {
      entry.link = rest.substr(9);
    }
    listed.push_back(entry);
  }
  return listed;
}

// Maps a type flag to the first letter of a GNU tar listing, so both sides can be compared. Sparse
// files and others without a letter of their own fall through to '-', like plain files.
char kind_letter(char type, const std::string& path) {
  switch (type) {
    case tar_type::directory:
      return 'd';
    case tar_type::symbolic_link:
      return 'l';
    case tar_type::hard_link:
      return 'h';
    case tar_type::regular_old:
      // Old headers mark directories by a trailing slash.
      return path.ends_with('/') ? 'd' : '-';
    default:
      return '-';
  }
}

// Too long for the 100-byte name field, and as a single path component it cannot be divided
// between ustar's prefix and name either. It is used only with formats that have long names.
std::string long_name() { return repeated('n', 150); }
std::string ustar_name() { return repeated('u', 95); }  // with dir/sub/, past 100
std::string long_target() { return repeated('t', 300); }

// An archive made by a common tool: the command (run in the work directory,
// writing out.tar) and whether it holds the sparse file.
struct ToolCase {
  const char* name;
  std::string command;
  bool expect_sparse = false;
};

// Each format gets the names it can store. The v7 row leaves out the long ones altogether; the
// ustar rows keep dir/sub/ plus 95 letters, 103 bytes in all, which fits once divided into prefix
// and name. Files are listed one by one without recursion, so the order is fixed, and dir/hard
// comes after dir/a.txt so that it is stored as a hard link to it.
std::vector<ToolCase> tool_cases() {
  return {
      {"GnuTarUstar", "tar -cf out.tar --format=ustar --no-recursion -C root dir dir/a.txt dir/hard empty dir/sym "
                      "dir/sub dir/block.bin dir/big.bin dir/sub/" + ustar_name()},
      {"GnuTarPax", "tar -cf out.tar --format=pax --no-recursion -C root dir dir/a.txt dir/hard empty dir/sym "
                    "dir/block.bin dir/big.bin dir/" + long_name() + " dir/longsym dir/sub/" + ustar_name()},
      {"GnuTarGnu", "tar -cf out.tar --format=gnu --no-recursion -C root dir dir/a.txt dir/hard empty dir/sym "
                    "dir/block.bin dir/big.bin dir/" + long_name() + " dir/longsym dir/sub/" + ustar_name()},
      {"GnuTarV7", "tar -cf out.tar --format=v7 --no-recursion -C root dir dir/a.txt dir/hard empty dir/sym dir/sub "
                   "dir/block.bin dir/big.bin"},
      {"GnuTarGnuSparse",
       "tar -cf out.tar --format=gnu --sparse --no-recursion -C root dir dir/a.txt sparse.bin dir/block.bin", true},
      {"BsdtarPax", "bsdtar -cf out.tar --format pax -n -C root dir dir/a.txt dir/hard empty dir/sym dir/block.bin "
                    "dir/big.bin dir/" + long_name() + " dir/longsym dir/sub/" + ustar_name()},
      {"BsdtarUstar", "bsdtar -cf out.tar --format ustar -n -C root dir dir/a.txt dir/hard empty dir/sym "
                      "dir/block.bin dir/big.bin dir/sub/" + ustar_name()},
  };
}

// Each test gets a work directory of its own, with the tree under root and the archive beside it,
// so the archive cannot end up inside itself.
class TarReaderToolArchiveTest : public ::testing::TestWithParam<ToolCase> {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelorun-tar-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own buffer, and the
    // name is complete only afterwards. For that reason work_ is assigned after the check.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    work_ = pattern;
    // A tree with every kind, names past 100 bytes and a sparse file with
    // 30 data runs (two extension blocks in GNU format).
    const std::string script = "cd '" + work_.string() + "' && mkdir -p root/dir/sub && cd root"
        " && printf hello > dir/a.txt && : > empty && head -c 512 /dev/urandom > dir/block.bin"
        " && head -c 70000 /dev/urandom > dir/big.bin"
        " && printf long > dir/" + long_name() + " && printf deep > dir/sub/" + ustar_name() +
        " && ln -s a.txt dir/sym && ln dir/a.txt dir/hard && ln -s " + long_target() + " dir/longsym"
        " && truncate -s 3M sparse.bin"
        " && for i in $(seq 0 29); do printf data$i | dd of=sparse.bin bs=1 seek=$((i*65536+100))"
        " conv=notrunc status=none; done";
    // The steps are joined with &&, so an early failure makes the status non-zero and the test
    // body is not run. The sparse file is first stretched to 3 MiB and then gets a few bytes at
    // i*65536 + 100; the last write is at 1900644, so it ends in a hole.
    ASSERT_EQ(std::system(script.c_str()), 0);
  }

  void TearDown() override {
    // With an error code remove_all does not throw, so trouble in cleaning up does not fail a
    // test.
    std::error_code ignored;
    std::filesystem::remove_all(work_, ignored);
  }

  // Makes the archive with `command` (run in the work directory, writing
  // out.tar) and reads it; compares with GNU tar's listing and the files.
  void check(const std::string& command, bool expect_sparse = false) {
    SCOPED_TRACE(command);
    // Fatal, since without a new out.tar there is nothing to read. It leaves only this function,
    // which is enough because the test body does nothing after it.
    ASSERT_EQ(std::system(("cd '" + work_.string() + "' && " + command).c_str()), 0);
    const std::string archive = (work_ / "out.tar").string();
    const Outcome outcome = read_archive(read_file(archive), SIZE_MAX);
    ASSERT_EQ(error_text(outcome), "(no error)");

    std::vector<Listed> seen;
    for (const Seen& entry : outcome.entries) {
      // Names and links are compared as raw bytes, and sizes as the reader reports them, which for
      // a sparse file is the full size.
      seen.push_back({kind_letter(entry.type, entry.path), entry.size, entry.path, entry.link});
    }
    const std::vector<Listed> listed = list_with_gnu_tar(archive);
    EXPECT_EQ(seen, listed);
    // Two empty lists would be equal, so this makes sure something was compared at all.
    ASSERT_FALSE(listed.empty());

    bool sparse_seen = false;
    for (const Seen& entry : outcome.entries) {
      if (kind_letter(entry.type, entry.path) == '-' && entry.type != tar_type::hard_link) {
        // Written as a plain truth test so that a mismatch prints the path and not tens of
        // thousands of random bytes. For the sparse file the content has its holes filled in, as
        // reading it from disk does too.
        EXPECT_TRUE(entry.content == read_file(work_ / "root" / entry.path)) << entry.path;
      }
      if (entry.type == tar_type::gnu_sparse) {
        sparse_seen = true;
        EXPECT_EQ(entry.data_chunks, 30u);
      }
    }
    // Without this check, an archive in which tar stored the file as an ordinary one would pass,
    // because the chunk count above is looked at only for sparse entries.
    EXPECT_EQ(sparse_seen, expect_sparse);
  }

  std::filesystem::path work_;
};

TEST_P(TarReaderToolArchiveTest, ReadsAsGnuTarLists) { check(GetParam().command, GetParam().expect_sparse); }

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Tools, TarReaderToolArchiveTest, ::testing::ValuesIn(tool_cases()),
                         [](const ::testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.name); });

#endif

}  // namespace
}  // namespace pelorun
