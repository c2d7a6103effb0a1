/*
 * Collects the reasons Windows could not hold an archive's entries as stored. `add` takes one
 * entry at a time and tests its names, then a symbolic link's target, then letter-case clashes
 * with earlier entries. Faults and folded paths build up in the object, so entries to be compared
 * must go through the same one; `describe` joins the faults into one line.
 */
#include "unpack/windows_entry_check.h"

#include "base/path_error.h"
#include "base/utf.h"
#include "base/windows_path.h"

namespace pelorun {

namespace {

std::string name_fault_reason(std::string_view name, WindowsNameFault fault) {
  switch (fault) {
    case WindowsNameFault::reserved_character: {
      // Needs a name that holds one of these characters: without a match the index would be npos.
      const char reserved = name[name.find_first_of(":<>\"|?*")];
      return std::string("Windows does not allow '") + reserved + "' in a name";
    }
    case WindowsNameFault::control_character:
      return "Windows does not allow control characters (such as a line break) in a name";
    case WindowsNameFault::too_long:
      return "the name " + quote_path(name) + " is longer than " + std::to_string(max_windows_name_units) +
             " UTF-16 units, the most Windows allows";
    case WindowsNameFault::none:
      break;
  }
  return {};
}

// Whether a symbolic link at `components` whose target is `target` points
// at something inside the unpacked folder: a relative target whose ".."
// steps never climb above the folder.
bool stays_inside(const std::vector<std::string_view>& components, std::string_view target) {
  if (is_windows_rooted(target) || names_own_volume(target)) {
    return false;
  }
  // `components` must not be empty or this wraps around; `add` returns before that. A link at
  // a/b/c starts at 2, so the target ../../x goes 1, 0, 1 and stays inside, while a third ".."
  // would meet 0 and fail.
  std::size_t depth = components.size() - 1;  // the link's own folder
  return for_each_windows_component(target, [&](std::string_view component) {
    if (component != "..") {
      ++depth;
      return true;
    }
    if (depth == 0) {
      return false;
    }
    --depth;
    return true;
  });
}

}  // namespace

// Appends without clearing, so on false `components` keeps what came before the "..".
bool entry_target_components(std::string_view path, std::vector<std::string_view>& components) {
  path.remove_prefix(windows_path_prefix(path).length);
  return for_each_windows_component(path, [&](std::string_view component) {
    if (component == "..") {
      return false;
    }
    components.push_back(component);
    return true;
  });
}

void WindowsEntryCheck::add(std::string_view path, std::optional<std::string_view> link_target) {
  if (!is_valid_utf8(path)) {
    faults_.push_back({quote_path(path), "the name is not valid UTF-8"});
    return;
  }
  std::vector<std::string_view> components;
  if (!entry_target_components(path, components) || components.empty()) {
    return;  // left out, or the destination itself: nothing is created
  }
  // Every component as stored: "a:b" would lose its "a:" as a drive and
  // unpack as "b".
  const bool names_hold = for_each_windows_component(path, [&](std::string_view component) {
    if (const WindowsNameFault fault = windows_name_fault(component); fault != WindowsNameFault::none) {
      faults_.push_back({quote_path(path), name_fault_reason(component, fault)});
      // Ends the walk: an entry gets one name fault at most and then skips the checks below.
      return false;
    }
    return true;
  });
  if (!names_hold) {
    return;
  }
  // No return after this fault, as the link's own path can still clash with another entry.
  if (link_target && !stays_inside(components, *link_target)) {
    const bool absolute = is_windows_rooted(*link_target) || names_own_volume(*link_target);
    faults_.push_back({quote_path(path), "the link's target " + quote_path(*link_target) +
                                             (absolute ? " is absolute" : " leads outside the folder")});
  }

  std::string folded;
  std::string unfolded;
  for (std::size_t i = 0; i < components.size(); ++i) {
    // Looks up each parent path, not the full one: once Dir and dir clash, dir/x stops here.
    if (i > 0) {
      if (clashing_.contains(folded)) {
        return;  // below a pair already named
      }
      folded += '/';
      unfolded += '/';
    }
    folded += fold_windows_case(components[i]);
    unfolded += components[i];
  }
  // The first spelling stays stored. Repeating it is no fault, while DIR after Dir and dir is
  // reported against Dir.
  const auto [first, inserted] = folded_paths_.try_emplace(folded, unfolded);
  if (!inserted && first->second != unfolded) {
    clashing_.insert(folded);
    faults_.push_back({quote_path(first->second) + " and " + quote_path(unfolded),
                       "the names differ only in letter case, and Windows takes them for one"});
  }
}

std::string WindowsEntryCheck::describe(std::string_view heading) const {
  std::string text(heading);
  for (std::size_t i = 0; i < faults_.size(); ++i) {
    text += (i == 0 ? " " : "; ") + faults_[i].paths + ": " + faults_[i].reason;
  }
  return text;
}

}  // namespace pelorun
