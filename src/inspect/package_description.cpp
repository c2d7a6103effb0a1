/*
 * Describes a package either as text for a person or as JSON, from the same data. describe_package
 * reads the package, measures the side data file where there is one, and hands both to
 * describe_text or describe_json. The text form leaves out some lines that do not apply, while the
 * JSON form writes the same keys for every package, with null or false in such places. Strings
 * from the package pass through json_quote or utf8_lossy before they are written.
 */
#include "inspect/package_description.h"


#include "base/file.h"
#include "base/utf.h"
#include "package/package.h"
#include "pe/pe_image.h"

namespace pelorun {

namespace {

std::string bytes_text(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

// Pads the label to a common column: "Exec:" gets 15 spaces to reach 20. Taking the size plus one
// as the minimum keeps a space before the value even when a label is too long for the column.
std::string line(std::string_view label, std::string_view value) {
  std::string text(label);
  text += ':';
  text.resize(std::max<std::size_t>(text.size() + 1, 20), ' ');
  text += value;
  text += '\n';
  return text;
}

// Whether the package's launcher is the console build, as its own header says.
bool has_console_launcher(std::string_view path) {
  // The 0 stands in for a header that cannot be read, so such a file counts as having no console
  // launcher and the description still goes ahead.
  return read_pe_subsystem(path).value_or(0) == pe_subsystem_windows_console;
}

std::string describe_text(std::string_view path, const Package& package,
                          const std::optional<std::uint64_t>& data_file_size) {
  const PackageLocation& where = package.location;
  const Metadata& metadata = package.metadata;
  std::string out = line("Package", utf8_lossy(path));
  const bool embedded = where.layout == PackageLayout::embedded;
  out += line("Layout", embedded ? "embedded" : "side file");
  out += line("File size", bytes_text(where.file_size));
  out += line("Signed", where.certificate_table_offset
                            ? "yes (certificate table at offset " + std::to_string(*where.certificate_table_offset) + ")"
                            : "no");
  if (has_console_launcher(path)) {
    out += line("Console", "yes (pack --console: a shell waits for it and gets its status)");
  }
  out += line("Metadata",
              "offset " + std::to_string(where.metadata_offset) + ", " + bytes_text(where.metadata_length));
  if (embedded) {
    out += line("Payload", "offset " + std::to_string(where.payload_offset) + ", " +
                               bytes_text(where.payload_length.value_or(0)));
  } else {
    // The size is left out when the data file could not be measured; its name is shown either way.
    out += line("Payload", "data file " + utf8_lossy(where.data_file) +
                               (data_file_size ? ", " + bytes_text(*data_file_size) : ""));
  }
  out += line("Exec", json_quote(metadata.exec));
  std::string args;
  for (const std::string& arg : metadata.args) {
    // args is empty only before the first argument, so the space falls between arguments. Quoting
    // each one keeps an argument that contains spaces recognisable as a single one.
    args += (args.empty() ? "" : " ") + json_quote(arg);
  }
  out += line("Args", metadata.args.empty() ? "(none)" : args);
  out += line("Title", metadata.title ? json_quote(*metadata.title) : "(none)");
  out += line("Uncompressed size", bytes_text(metadata.uncompressed_size));
  if (metadata.forward_args) {
    out += line("Forward args", "yes (the launcher's own arguments follow Args)");
  }
  if (metadata.data_sha256) {
    out += line("Data SHA-256", to_hex(*metadata.data_sha256));
  }
  return out;
}

// Appends the object piece by piece in a fixed order. Pieces after the first bring their own
// leading comma, so a new field can go between two others without touching them.
std::string describe_json(std::string_view path, const Package& package,
                          const std::optional<std::uint64_t>& data_file_size) {
  const PackageLocation& where = package.location;
  const Metadata& metadata = package.metadata;
  const bool embedded = where.layout == PackageLayout::embedded;
  // "format" changes only when a field changes its meaning or goes away;
  // new fields may appear in any version.
  std::string out = "{\"format\":" + std::to_string(json_description_format);
  out += ",\"package\":" + json_quote(path);
  out += ",\"layout\":";
  out += embedded ? "\"embedded\"" : "\"side_file\"";
  out += ",\"file_size\":" + std::to_string(where.file_size);
  out += ",\"signed\":";
  out += where.certificate_table_offset ? "true" : "false";
  out += ",\"console\":";
  out += has_console_launcher(path) ? "true" : "false";
  out += ",\"metadata_offset\":" + std::to_string(where.metadata_offset);
  out += ",\"metadata_length\":" + std::to_string(where.metadata_length);
  if (embedded) {
    out += ",\"payload_offset\":" + std::to_string(where.payload_offset);
    out += ",\"payload_size\":" + std::to_string(where.payload_length.value_or(0));
    out += ",\"data_file\":null";
  } else {
    // Both layouts write the same three keys, so a consumer need not test whether they exist. For
    // a side file the offset is 0, and a size that could not be measured becomes null, which stays
    // distinct from a measured size of 0.
    out += ",\"payload_offset\":0";
    out += ",\"payload_size\":" + (data_file_size ? std::to_string(*data_file_size) : std::string("null"));
    out += ",\"data_file\":" + json_quote(where.data_file);
  }
  out += ",\"metadata\":{\"exec\":" + json_quote(metadata.exec) + ",\"args\":[";
  for (std::size_t i = 0; i < metadata.args.size(); ++i) {
    out += (i == 0 ? "" : ",") + json_quote(metadata.args[i]);
  }
  // null marks an absent title; a title that is present but empty is still written as a string.
  out += "],\"title\":" + (metadata.title ? json_quote(*metadata.title) : std::string("null"));
  out += ",\"uncompressed_size\":" + std::to_string(metadata.uncompressed_size);
  out += ",\"forward_args\":";
  out += metadata.forward_args ? "true" : "false";
  out += ",\"data_sha256\":" + (metadata.data_sha256 ? json_quote(to_hex(*metadata.data_sha256)) : std::string("null"));
  out += "}}\n";
  return out;
}

}  // namespace

std::string json_quote(std::string_view text) {
  // JSON has to be valid Unicode while a path may hold other bytes, hence the pass through
  // utf8_lossy. The result carries its own surrounding quotes, so callers add none.
  std::string out;
  append_json_string(out, utf8_lossy(text));
  return out;
}

bool is_bare_launcher(std::string_view path) {
  // A file whose bounds cannot be read also gives false, so false alone does not prove that a
  // package is attached.
  const Result<PackageBounds> bounds = read_package_bounds(path);
  return bounds && bounds->holds_only_the_image();
}

Result<std::string> describe_package(std::string_view path, bool json) {
  PELORUN_TRY_ASSIGN(const Package package, read_package(path));
  // The launcher does not measure the data file; a description should.
  std::optional<std::uint64_t> data_file_size;
  if (package.location.layout == PackageLayout::side_file) {
    // Failing to open or measure the data file is not an error here: the size stays unset and the
    // rest is still described. Only a failure of read_package above ends the call without a
    // description.
    if (auto file = File::open_for_reading(package.location.data_file)) {
      if (auto size = file->size()) {
        data_file_size = *size;
      }
    }
  }
  return json ? describe_json(path, package, data_file_size) : describe_text(path, package, data_file_size);
}

}  // namespace pelorun
