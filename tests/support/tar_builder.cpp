/*
 * Builds tar archives in memory and plays them back through a byte source. A TarHeader keeps one
 * block that its setters overwrite field by field, and the checksum is worked out only when the
 * block is copied out, so later changes still count. TarBuilder strings such blocks and padded
 * data together, and its whole-entry methods are made from header() and data(). Values that do not
 * fit are reported as test failures without throwing, so building carries on.
 */
#include "support/tar_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace pelorun::testing {

namespace {

constexpr std::size_t block_size = tar_block_size;
constexpr std::size_t sparse_descriptor_size = tar_field::sparse_descriptor_size;
constexpr std::size_t header_sparse_count = 4;
// 21 descriptors of 24 bytes fill 504 of the block's 512 bytes, and the byte right after them is
// the isextended flag.
constexpr std::size_t extension_sparse_count = 21;

// Fills the digits from the right, three bits at a time: 420 in seven digits gives "0000644". If
// bits are left over, the test fails and the text holds only the low digits.
std::string octal_text(std::uint64_t value, std::size_t digits) {
  std::string text(digits, '0');
  for (std::size_t i = digits; i-- > 0 && value != 0;) {
    text[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  if (value != 0) {
    ADD_FAILURE() << "value does not fit in " << digits << " octal digits";
  }
  return text;
}

// Writes a descriptor (offset, length) as two 12-byte octal fields.
void write_descriptor(std::string& bytes, std::size_t at, std::uint64_t offset, std::uint64_t length) {
  // Eleven octal digits hold 33 bits, so offsets and lengths must stay below 8 GiB.
  const std::string first = octal_text(offset, 11);
  const std::string second = octal_text(length, 11);
  std::memcpy(bytes.data() + at, first.data(), 11);
  bytes[at + 11] = '\0';
  std::memcpy(bytes.data() + at + 12, second.data(), 11);
  bytes[at + 23] = '\0';
}

}  // namespace

TarHeader::TarHeader(TarFormat format, std::string_view name, char type, std::uint64_t size)
    : bytes_(block_size, '\0') {
  raw(tar_field::name, name);
  mode(0644);
  octal(tar_field::uid, 0);
  octal(tar_field::gid, 0);
  this->size(size);
  mtime(1700000000);
  this->type(type);
  switch (format) {
    case TarFormat::ustar:
      // The length is given because a view made from the bare literal would stop at the NUL.
      raw(tar_field::magic, std::string_view("ustar\0", 6));
      raw(tar_field::version, "00");
      break;
    case TarFormat::gnu:
      raw(tar_field::magic, "ustar ");
      raw(tar_field::version, std::string_view(" \0", 2));
      break;
    case TarFormat::v7:
      break;
  }
}

TarHeader& TarHeader::raw(TarField field, std::string_view bytes) {
  if (bytes.size() > field.length) {
    ADD_FAILURE() << "field at " << field.offset << " holds " << field.length << " bytes, not " << bytes.size();
    bytes = bytes.substr(0, field.length);
  }
  // Clearing the whole field first keeps the tail of a longer earlier value from showing behind a
  // shorter new one.
  std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(field.offset), field.length, '\0');
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(field.offset));
  return *this;
}

TarHeader& TarHeader::octal(TarField field, std::uint64_t value) {
  // One digit fewer than the field leaves its last byte to the zeros of raw(), which gives the
  // closing NUL: an 8-byte field set to 0644 holds "0000644" and a NUL.
  return raw(field, octal_text(value, field.length - 1));
}

TarHeader& TarHeader::binary(TarField field, std::uint64_t value) {
  std::string bytes(field.length, '\0');
  // Writes from the last byte backwards, so in a 12-byte field the value takes bytes 4 to 11 and
  // 256 sets byte 10 to 1. In an 8-byte field the marker below takes over the value's top bit.
  for (std::size_t i = 0; i < 8 && i < field.length; ++i) {
    bytes[field.length - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  bytes[0] = static_cast<char>(static_cast<unsigned char>(bytes[0]) | 0x80);
  return raw(field, bytes);
}

TarHeader& TarHeader::sparse(std::size_t index, std::uint64_t offset, std::uint64_t length) {
  // An index past the map leaves the header unchanged, since writing there would overwrite the
  // fields that follow.
  if (index >= header_sparse_count) {
    ADD_FAILURE() << "a header holds 4 sparse descriptors";
    return *this;
  }
  write_descriptor(bytes_, tar_field::sparse.offset + index * sparse_descriptor_size, offset, length);
  return *this;
}

TarHeader& TarHeader::extended(bool value) {
  bytes_[tar_field::is_extended.offset] = value ? '\1' : '\0';
  return *this;
}

TarHeader& TarHeader::checksum(std::string_view field) {
  raw(tar_field::checksum, field);
  // Without this flag block() would overwrite the field, so setting the checksum through raw()
  // alone does not last. Nothing clears the flag again, and later field changes leave the fixed
  // text in place.
  fixed_checksum_ = true;
  return *this;
}

std::string TarHeader::block() const {
  // The checksum goes into a copy, so the same header can be changed further and added again with
  // a fresh sum.
  std::string block = bytes_;
  if (!fixed_checksum_) {
    // GNU tar's layout: six octal digits, NUL, space.
    const std::string digits = octal_text(tar_checksum(block), 6);
    std::memcpy(block.data() + tar_field::checksum.offset, digits.data(), 6);
    block[tar_field::checksum.offset + 6] = '\0';
    block[tar_field::checksum.offset + 7] = ' ';
  }
  return block;
}

std::uint32_t tar_checksum(std::string_view block) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const bool in_field = i >= tar_field::checksum.offset && i < tar_field::checksum.offset + tar_field::checksum.length;
    // Bytes are added as unsigned, because a signed char would subtract for values from 0x80 up. A
    // block of zeros sums to 8 * 32 = 256, and a full block stays below 512 * 255 = 130560, which
    // fits the six octal digits block() writes.
    sum += in_field ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

std::string pax_record(std::string_view key, std::string_view value) {
  // " key=value\n" plus the digits of a length that counts its own digits.
  const std::size_t rest = 1 + key.size() + 1 + value.size() + 1;
  // Starts from a one-digit length and grows until the number and its own digits agree. For "path"
  // and "a" the rest is 8, and 9 fits at once; for "ab" the rest is 9, 10 fails because two digits
  // make 11, and 11 is right.
  std::size_t length = rest + 1;
  while (std::to_string(length).size() + rest != length) {
    ++length;
  }
  std::string record = std::to_string(length);
  record += ' ';
  record += key;
  record += '=';
  record += value;
  record += '\n';
  return record;
}

std::string sparse_extension_block(std::span<const std::pair<std::uint64_t, std::uint64_t>> descriptors,
                                   bool extended) {
  std::string block(block_size, '\0');
  if (descriptors.size() > extension_sparse_count) {
    ADD_FAILURE() << "an extension block holds 21 sparse descriptors";
    descriptors = descriptors.first(extension_sparse_count);
  }
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    write_descriptor(block, i * sparse_descriptor_size, descriptors[i].first, descriptors[i].second);
  }
  block[extension_sparse_count * sparse_descriptor_size] = extended ? '\1' : '\0';
  return block;
}

TarBuilder& TarBuilder::header(const TarHeader& header) {
  bytes_ += header.block();
  return *this;
}

TarBuilder& TarBuilder::data(std::string_view bytes) {
  bytes_ += bytes;
  // The outer remainder keeps full blocks from gaining an extra one: 5 bytes get 507 zeros, while
  // 512 bytes or none get no padding.
  bytes_.append((block_size - bytes.size() % block_size) % block_size, '\0');
  return *this;
}

TarBuilder& TarBuilder::raw(std::string_view bytes) {
  bytes_ += bytes;
  return *this;
}

TarBuilder& TarBuilder::end(std::size_t count) {
  bytes_.append(count * block_size, '\0');
  return *this;
}

TarBuilder& TarBuilder::file(std::string_view name, std::string_view content, TarFormat format) {
  return header(TarHeader(format, name, '0', content.size())).data(content);
}

TarBuilder& TarBuilder::directory(std::string_view name, TarFormat format) {
  // The size stays 0 and no data follows. The temporary header lives until the end of the full
  // expression, so the reference mode() returns is still valid when header() copies the block.
  return header(TarHeader(format, name, '5').mode(0755));
}

TarBuilder& TarBuilder::symlink(std::string_view name, std::string_view target, TarFormat format) {
  return header(TarHeader(format, name, '2').mode(0777).link_name(target));
}

TarBuilder& TarBuilder::hard_link(std::string_view name, std::string_view target, TarFormat format) {
  return header(TarHeader(format, name, '1').link_name(target));
}

// Local records describe the entry after them, so this is called before adding that entry.
TarBuilder& TarBuilder::pax(const std::vector<std::pair<std::string, std::string>>& records, char type) {
  std::string data;
  for (const auto& [key, value] : records) {
    data += pax_record(key, value);
  }
  return pax_data(data, type);
}

TarBuilder& TarBuilder::pax_data(std::string_view data, char type) {
  const std::string_view name = type == 'g' ? "pax_global_header" : "PaxHeaders/entry";
  return header(TarHeader(TarFormat::ustar, name, type, data.size())).data(data);
}

TarBuilder& TarBuilder::gnu_long_name(std::string_view name) {
  std::string data(name);
  // The NUL counts towards the entry's size: a 150-byte name is stored with size 151. The entry it
  // names must be added next.
  data += '\0';
  return header(TarHeader(TarFormat::gnu, "././@LongLink", 'L', data.size()).mode(0)).data(data);
}

TarBuilder& TarBuilder::gnu_long_link(std::string_view target) {
  std::string data(target);
  data += '\0';
  return header(TarHeader(TarFormat::gnu, "././@LongLink", 'K', data.size()).mode(0)).data(data);
}

TarBuilder& TarBuilder::gnu_sparse_file(std::string_view name, std::uint64_t real_size,
                                        const std::vector<SparseRun>& runs) {
  // The data is joined first because the header, which goes out before it, needs the total size.
  std::string stored;
  for (const SparseRun& run : runs) {
    stored += run.data;
  }
  TarHeader head(TarFormat::gnu, name, 'S', stored.size());
  head.real_size(real_size);
  for (std::size_t i = 0; i < runs.size() && i < header_sparse_count; ++i) {
    head.sparse(i, runs[i].offset, runs[i].data.size());
  }
  head.extended(runs.size() > header_sparse_count);
  header(head);
  // With 30 runs the header takes 4, the first extension block 21 with its flag set, and the
  // second the last 5 with the flag clear. These blocks sit between header and data and are not
  // counted in the header's size.
  for (std::size_t first = header_sparse_count; first < runs.size(); first += extension_sparse_count) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> descriptors;
    for (std::size_t i = first; i < runs.size() && i < first + extension_sparse_count; ++i) {
      descriptors.emplace_back(runs[i].offset, runs[i].data.size());
    }
    raw(sparse_extension_block(descriptors, first + extension_sparse_count < runs.size()));
  }
  return data(stored);
}

TarBuilder& TarBuilder::cut(std::size_t size) {
  if (size < bytes_.size()) {
    bytes_.resize(size);
  }
  return *this;
}

TarBuilder& TarBuilder::cut_last(std::size_t count) {
  // Taking the smaller number keeps the subtraction from wrapping; a count beyond the size empties
  // the archive.
  bytes_.resize(bytes_.size() - std::min(count, bytes_.size()));
  return *this;
}

MemorySource::MemorySource(std::string bytes, std::size_t max_read)
    : bytes_(std::move(bytes)), max_read_(std::max<std::size_t>(max_read, 1)) {}

MemorySource& MemorySource::fail_at(std::size_t position, Error error) {
  failure_.emplace(position, std::move(error));
  return *this;
}

Result<std::size_t> MemorySource::read(std::span<std::byte> buffer) {
  std::size_t limit = bytes_.size();
  if (failure_) {
    // Bytes before the failure position are still delivered: with 10 bytes, a failure at 6 and a
    // 4-byte buffer, reads give 4, then 2, then the error, which repeats on further calls. A
    // position equal to the size replaces the normal end with the error; one beyond it is not
    // reached.
    if (position_ >= failure_->first) {
      return fail(failure_->second);
    }
    limit = std::min(limit, failure_->first);
  }
  const std::size_t count = std::min({buffer.size(), max_read_, limit - std::min(limit, position_)});
  std::memcpy(buffer.data(), bytes_.data() + position_, count);
  position_ += count;
  return count;
}

}  // namespace pelorun::testing
