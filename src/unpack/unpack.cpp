#include "unpack/unpack.h"

#include <algorithm>
#include <utility>

#include "base/path.h"
#include "base/utf.h"
#include "unpack/windows_entry_check.h"

namespace pelorun {

namespace {

// File data is copied through one buffer of this size.
constexpr std::size_t copy_buffer_size = 256 * 1024;

// Whether `path` begins with `root`, whole components compared.
bool starts_with_components(std::string_view path, std::string_view root) {
  const auto next = [](std::string_view& text) {
    while (!text.empty() && text.front() == path_separator) {
      text.remove_prefix(1);
    }
    const std::size_t end = std::min(text.find(path_separator), text.size());
    const std::string_view component = text.substr(0, end);
    text.remove_prefix(end);
    return component;
  };
  for (;;) {
    const std::string_view wanted = next(root);
    if (wanted.empty()) {
      return true;
    }
    if (next(path) != wanted) {
      return false;
    }
  }
}

Error outside_error(const std::string& canonical_destination) {
  return Error(ErrorKind::other, "trying to unpack outside of destination path: " + canonical_destination);
}

Error canonicalizing_error(Error cause, std::string_view path) {
  std::string text = cause.text() + " while canonicalizing " + std::string(path);
  return std::move(cause).with_text(std::move(text));
}

// Modification times of 0 become 1 s: some tools treat a zero time as "none".
std::optional<std::uint64_t> entry_time(const TarEntry& entry) {
  const std::optional<std::uint64_t> mtime = entry.mtime();
  if (!mtime) {
    return std::nullopt;
  }
  return *mtime == 0 ? 1 : *mtime;
}

bool lacks_owner_write(const TarEntry& entry) {
  const std::optional<std::uint32_t> mode = entry.mode();
  return mode && (*mode & 0200) == 0;
}

// Creates `path` and any missing directories above it; an existing directory
// (links followed) is fine.
Status create_directory_all(const std::string& path, const KnownDirectory* below) {
  Status created = create_directory(path);
  if (created) {
    return {};
  }
  if (created.error().kind() != ErrorKind::not_found) {
    return is_directory(path, below) ? Status{} : created;
  }
  const std::optional<std::string> parent = parent_path(path);
  if (!parent) {
    return fail(ErrorKind::other, "failed to create whole tree");
  }
  PELORUN_TRY(create_directory_all(*parent, below));
  created = create_directory(path);
  if (!created && !is_directory(path, below)) {
    return created;
  }
  return {};
}

}  // namespace

Unpacker::Unpacker(std::string destination) : destination_(std::move(destination)) {}

Result<UnpackOutcome> Unpacker::unpack(TarReader& reader, const TarEntry& entry) {
  if (closer_.failed()) {
    PELORUN_TRY(settle_closes());
  }
  Result<UnpackOutcome> outcome = unpack_entry(reader, entry);
  if (!outcome) {
    // A file before this entry whose close fails failed first.
    PELORUN_TRY(settle_closes());
  }
  return outcome;
}

Status Unpacker::settle_closes() {
  closer_.wait();
  if (std::optional<FileCloser::Failure> failure = closer_.first_failure()) {
    return fail(std::move(failure->error).wrapped("failed to unpack `" + failure->path + "`"));
  }
  return {};
}

Result<UnpackOutcome> Unpacker::unpack_entry(TarReader& reader, const TarEntry& entry) {
  const std::string path = entry.path_bytes();
  if (!is_valid_utf8(path)) {
    return fail(ErrorKind::invalid_data, "invalid path in entry header: " + utf8_lossy(path));
  }
  std::vector<std::string_view> components;
  if (!entry_target_components(path, components)) {
    return UnpackOutcome::left_out;
  }
  if (components.empty()) {
    return UnpackOutcome::handled;  // only roots and dots: the destination itself
  }
  std::string parent = destination_;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    parent = join_path(parent, components[i]);
  }
  const std::string target = join_path(parent, components.back());

  // A name the system would read as something else (on Windows "x/ab:c"
  // names a stream of "x/ab") must not reach any call.
  for (const std::string_view component : components) {
    if (!is_portable_name(component)) {
      return fail(Error(ErrorKind::invalid_input, "failed to unpack `" + target + "`",
                        Error(ErrorKind::invalid_input,
                              "the name `" + std::string(component) + "` is not allowed on this system")));
    }
  }

  if (!known_directories_.contains(parent)) {
    if (Status made = make_parent(parent); !made) {
      const ErrorKind kind = made.error().kind();
      return fail(Error(kind, "failed to create `" + parent + "`", std::move(made).error()));
    }
    PELORUN_TRY(check_inside(parent));
  }

  if (Status created = create_entry(reader, entry, path, target); !created) {
    return fail(std::move(created).error().wrapped("failed to unpack `" + target + "`"));
  }
  return UnpackOutcome::handled;
}

Status Unpacker::finish() {
  PELORUN_TRY(settle_closes());
  for (const std::string& directory : read_only_directories_) {
    // A later entry may have put a link above the directory: the attribute
    // goes only where the path still leads inside the destination.
    if (const std::optional<std::string> parent = parent_path(directory)) {
      const Result<const KnownDirectory*> known = known_destination();
      if (!known) {
        return fail(known.error());
      }
      const Result<std::optional<std::string>> canonical = canonicalize(*parent, *known);
      if (!canonical || !*canonical || !starts_with_components(**canonical, (*known)->canonical)) {
        continue;
      }
    }
    if (Status done = set_read_only(directory); !done) {
      return fail(std::move(done).error().wrapped("failed to unpack `" + directory + "`"));
    }
  }
  read_only_directories_.clear();
  return {};
}

Result<const KnownDirectory*> Unpacker::known_destination() {
  if (!known_destination_) {
    Result<std::string> canonical = canonicalize_trusted(destination_);
    if (!canonical) {
      return fail(canonicalizing_error(std::move(canonical).error(), destination_));
    }
    known_destination_ = KnownDirectory{destination_, std::move(*canonical)};
  }
  return &*known_destination_;
}

// Walks up from `parent` to the first path that exists (links not followed),
// then creates the missing directories top down, each only once the
// directory above it is known to lie inside the destination.
Status Unpacker::make_parent(const std::string& parent) {
  const Result<const KnownDirectory*> known = known_destination();
  const KnownDirectory* below = known ? *known : nullptr;
  std::vector<std::string> missing;
  for (std::optional<std::string> ancestor = parent; ancestor && !exists_without_following(*ancestor, below);
       ancestor = parent_path(*ancestor)) {
    missing.push_back(*ancestor);
  }
  for (auto directory = missing.rbegin(); directory != missing.rend(); ++directory) {
    const std::optional<std::string> above = parent_path(*directory);
    if (above) {
      PELORUN_TRY(check_inside(*above));
    }
    if (!create_directory(*directory)) {
      PELORUN_TRY(create_directory_all(*directory, below));
    } else if (above && known_directories_.contains(*above)) {
      // Made just now below a directory that resolves to itself, so it does
      // too. Resolving each level of a deep path again would cost time
      // cubic in its depth.
      known_directories_.insert(*directory);
    }
  }
  return {};
}

// Fails unless `path`, links followed, lies inside the destination. A path
// that resolves to itself (no link on the way) is remembered.
Status Unpacker::check_inside(const std::string& path) {
  if (known_directories_.contains(path)) {
    return {};
  }
  const KnownDirectory* below = known_destination_ ? &*known_destination_ : nullptr;
  Result<std::optional<std::string>> canonical = canonicalize(path, below);
  if (!canonical) {
    return fail(canonicalizing_error(std::move(canonical).error(), path));
  }
  PELORUN_TRY_ASSIGN(const KnownDirectory* known, known_destination());
  if (!*canonical || !starts_with_components(**canonical, known->canonical)) {
    return fail(outside_error(known->canonical));
  }

  if (path == destination_) {
    if (**canonical == known->canonical) {
      known_directories_.insert(path);
    }
    return {};
  }
  const std::string prefix = join_path(destination_, "");
  if (path.starts_with(prefix) && **canonical == join_path(known->canonical, path.substr(prefix.size()))) {
    for (std::optional<std::string> directory = path; directory && directory->size() >= prefix.size();
         directory = parent_path(*directory)) {
      known_directories_.insert(*directory);
    }
    known_directories_.insert(destination_);
  }
  return {};
}

Status Unpacker::create_entry(TarReader& reader, const TarEntry& entry, const std::string& path,
                              const std::string& target) {
  switch (entry.type_flag()) {
    case tar_type::pax_global:
    case tar_type::pax_local:
    case tar_type::gnu_long_name:
    case tar_type::gnu_long_link:
      return {};
    case tar_type::directory:
      return create_directory_entry(entry, target);
    case tar_type::hard_link:
    case tar_type::symbolic_link: {
      const std::optional<std::string> link_name = entry.link_name_bytes();
      if (!link_name) {
        return fail(ErrorKind::invalid_data, "link entry without a link name");
      }
      if (link_name->empty()) {
        return fail(ErrorKind::invalid_data, "link entry with an empty link name");
      }
      if (entry.type_flag() == tar_type::hard_link) {
        return create_hard_link_entry(*link_name, target);
      }
      return create_symbolic_link_entry(entry, *link_name, target);
    }
    default:
      break;
  }
  // Old tar programs marked directories only by a trailing slash.
  if (!entry.is_ustar() && path.ends_with('/')) {
    return create_directory_entry(entry, target);
  }
  // Devices, FIFOs, contiguous and unknown kinds are written as files.
  return create_file_entry(reader, entry, target);
}

Status Unpacker::create_directory_entry(const TarEntry& entry, const std::string& target) {
  if (Status created = create_directory(target); !created) {
    const KnownDirectory* below = known_destination_ ? &*known_destination_ : nullptr;
    if (created.error().kind() != ErrorKind::already_exists || !is_directory(target, below)) {
      return created;
    }
  }
  if (lacks_owner_write(entry)) {
    if (defer_read_only_directories) {
      read_only_directories_.push_back(target);
    } else {
      PELORUN_TRY(set_read_only(target));
    }
  }
  return {};
}

Status Unpacker::create_hard_link_entry(const std::string& link_name, const std::string& target) {
  // The source must already be unpacked inside the destination: a hard link
  // is the same file, so one to an outside file would let later writes out.
  PELORUN_TRY_ASSIGN(const KnownDirectory* known, known_destination());
  // Windows links a file only once it is closed.
  closer_.wait();
  if (names_network_or_device(link_name)) {
    return fail(outside_error(known->canonical));
  }
  const std::string source = join_link_name(known->canonical, link_name);
  Result<std::optional<std::string>> canonical = canonicalize(source, known);
  if (!canonical) {
    return fail(canonicalizing_error(std::move(canonical).error(), source));
  }
  if (!*canonical || !starts_with_components(**canonical, known->canonical)) {
    return fail(outside_error(known->canonical));
  }
  return create_hard_link(source, target);
}

Status Unpacker::create_symbolic_link_entry(const TarEntry& entry, const std::string& link_name,
                                            const std::string& target) {
  // The link is made as stored; where it points is checked only when a later
  // entry goes through it.
  if (Status created = create_symbolic_link(link_name, target); !created) {
    if (created.error().kind() != ErrorKind::already_exists) {
      return created;
    }
    PELORUN_TRY(replace(target));
    PELORUN_TRY(create_symbolic_link(link_name, target));
  }
  if (const std::optional<std::uint64_t> time = entry_time(entry)) {
    PELORUN_TRY(set_link_times(target, *time));
  }
  return {};
}

Status Unpacker::create_file_entry(TarReader& reader, const TarEntry& entry, const std::string& target) {
  // Always a new file: writing into an existing one could write through a
  // link that an earlier entry put there.
  Result<NewFile> file = NewFile::create(target);
  if (!file && file.error().kind() == ErrorKind::already_exists) {
    if (Status removed = replace(target); !removed && removed.error().kind() != ErrorKind::not_found) {
      return removed;
    }
    file = NewFile::create(target);
  }
  if (!file) {
    return fail(std::move(file).error());
  }

  for (const TarDataChunk& chunk : entry.chunks) {
    if (chunk.hole) {
      PELORUN_TRY(file->skip(chunk.length));
      continue;
    }
    if (buffer_.empty()) {
      buffer_.resize(copy_buffer_size);
    }
    for (std::uint64_t left = chunk.length; left > 0;) {
      const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
      PELORUN_TRY_ASSIGN(const std::size_t count, reader.read_data(std::span(buffer_).first(wanted)));
      if (count == 0) {
        return fail(ErrorKind::unexpected_end_of_data, "failed to write entire file");
      }
      PELORUN_TRY(file->write(std::span(buffer_).first(count)));
      left -= count;
    }
  }

  if (const std::optional<std::uint64_t> time = entry_time(entry)) {
    PELORUN_TRY(file->set_times(*time));
  }
  if (lacks_owner_write(entry)) {
    PELORUN_TRY(file->set_read_only());
  }
  closer_.close_later(std::move(*file).into_handle(), target);
  return {};
}

// Removes what stands at `target` so that an entry can take its place.
Status Unpacker::replace(const std::string& target) {
  // On Windows a removed file that is still open keeps its name until it
  // is closed, so no new entry could take it.
  closer_.wait();
  known_directories_.clear();
  return remove_file(target);
}

}  // namespace pelorun
