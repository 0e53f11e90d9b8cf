// Writes the PD's table of diagnostics (include/diagnostics.hpp) out as JSON, for the tools and
// the tests that read the PD's lines: an array with one object per diagnostic, one to a line.
//   zeq_diagnostics_json OUTPUT
#include <cstdio>
#include <string>
#include <vector>

#include "diagnostics.hpp"
#include "json_line.hpp"

namespace {

using zeq_tools::JsonObject;

const char* originName(Diagnostic_Origin origin) {
  switch (origin) {
    case Diagnostic_Origin::CONSOLE: return "console";
    case Diagnostic_Origin::ZEQ: return "zeq";
    case Diagnostic_Origin::GENERIC: return "GENERIC";
    default: return "kind";
  }
}

// The name of a diagnostic's kind; kinds kept per PD are numbered from 0 by the PD's ID, so the
// name has "%d" where the number goes. Empty when the names do not follow that rule.
std::string kindName(const Diagnostic_Entry& entry) {
  const auto first = static_cast<size_t>(entry.kind);
  const std::string name = RATE_LIMITED_KINDS[first].name;
  if (entry.kindCount == 1) return name;
  if (name.empty() || name.back() != '0') return {};
  const std::string stem = name.substr(0, name.size() - 1);
  for (size_t i = 0; i < entry.kindCount; ++i) {
    if (RATE_LIMITED_KINDS[first + i].name != stem + std::to_string(i)) return {};
  }
  return stem + "%d";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: zeq_diagnostics_json OUTPUT\n");
    return 2;
  }
  std::vector<std::string> lines;
  for (const Diagnostic_Entry& entry : DIAGNOSTIC_TABLE) {
    JsonObject object;
    object.add("id", entry.id);
    if (entry.kind == Rate_Limited_Kind::NONE) {
      object.addJson("kind", "null");
    } else {
      const std::string kind = kindName(entry);
      if (kind.empty()) {
        fprintf(stderr, "zeq_diagnostics_json: the kinds of %s are not numbered by PD\n", entry.id);
        return 1;
      }
      object.add("kind", kind);
    }
    object.add("origin", originName(entry.origin));
    const char* prefix = Diagnostic_Prefix(entry.origin);
    if (prefix != nullptr) {
      object.add("prefix", prefix);
    } else {
      object.addJson("prefix", "null");
    }
    object.add("monitoring", entry.origin != Diagnostic_Origin::CONSOLE);
    object.add("format", entry.format);
    if (entry.buffer == FIXED_TEXT) {
      object.addJson("buffer", "null");
    } else {
      object.add("buffer", entry.buffer);
    }
    if (entry.kind == Rate_Limited_Kind::NONE) {
      object.addJson("limit", "null").addJson("kind_prefix", "null");
    } else {
      const Rate_Limited_Kind_Entry& kind = RATE_LIMITED_KINDS[static_cast<size_t>(entry.kind)];
      object.add("limit", JsonObject().add("lines", kind.limit.lines).add("seconds", kind.limit.seconds));
      object.add("kind_prefix", Diagnostic_Prefix(kind.origin));
    }
    object.add("layer", Diagnostic_Layer_Name(entry.layer));
    lines.push_back(object.text());
  }
  FILE* out = fopen(argv[1], "w");
  if (out == nullptr) {
    perror(argv[1]);
    return 1;
  }
  fputs("[\n", out);
  for (size_t i = 0; i < lines.size(); ++i) fprintf(out, "%s%s\n", lines[i].c_str(), i + 1 < lines.size() ? "," : "");
  fputs("]\n", out);
  return fclose(out) == 0 ? 0 : 1;
}
