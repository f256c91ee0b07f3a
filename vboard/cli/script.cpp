/*
 * Turns a script of timed steps, one per line, into a list of Step values in time order. Loading
 * reads the text under a size limit and hands it to the parser, which cuts each line into words,
 * resolves the step's time and then lets the verb decide which words must follow. The time of the
 * previous step is carried from line to line, so the order of lines matters. The first bad line
 * throws UsageError with path and line number, and no partial list is returned.
 */
#include "cli/script.h"

#include <sstream>

#include "core/input_file.h"

namespace vbcli {

namespace {

// 4 MiB (4194304 bytes), applied when a file is loaded; text passed straight to parse_script is
// not measured.
constexpr size_t kMaxScriptBytes = 4u << 20;
using vb::excerpt;

// Splits a line into words; a word in double quotes may hold blanks and escapes.
struct Word {
  std::string text;
  // Separates text from keywords: expect "display" looks for console text, while expect display
  // "5" checks the display.
  bool quoted;
};

// Blanks and # end a bare word, and # drops the rest of the line. A quote opens text only at the
// start of a word, so ab"c stays one bare word. Blank and comment-only lines give an empty list.
std::vector<Word> split(const std::string& line, const std::string& where) {
  std::vector<Word> out;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '#') break;
    if (c == '"') {
      std::string raw;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        // Keeps the backslash and its partner together, so \" does not close the text;
        // parse_escapes decodes the pair afterwards.
        if (line[i] == '\\' && i + 1 < line.size()) {
          raw += line[i];
          raw += line[i + 1];
          i += 2;
          continue;
        }
        if (line[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        raw += line[i++];
      }
      if (!closed) throw UsageError(where + ": missing closing quote");
      out.push_back({parse_escapes(raw, where), true});
      continue;
    }
    size_t j = i;
    while (j < line.size() && !isspace(static_cast<unsigned char>(line[j])) && line[j] != '#') ++j;
    out.push_back({line.substr(i, j - i), false});
    i = j;
  }
  return out;
}

int parse_key(const std::string& w, const std::string& where) {
  size_t used = 0;
  int k = 0;
  try {
    k = std::stoi(w, &used);
  } catch (...) {
    used = 0;
  }
  // Comparing the used length refuses trailing characters: "5x" converts to 5 but uses only 1 of 2
  // characters.
  if (used != w.size() || !vb::Keypad::valid(k)) throw UsageError(where + ": key number must be 1..20, not '" + excerpt(w) + "'");
  return k;
}

}  // namespace

std::vector<Step> parse_script(const std::string& text, const std::string& path) {
  std::vector<Step> steps;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  Picos prev = 0;
  while (std::getline(in, line)) {
    // Counts blank and comment lines too, so that messages match the line numbers in the file.
    ++n;
    std::string where = path + ":" + std::to_string(n);
    std::vector<Word> w = split(line, where);
    if (w.empty()) continue;
    auto word = [&](size_t i) -> const std::string& {
      if (i >= w.size()) throw UsageError(where + ": line ends too early (see --help for the script steps)");
      return w[i].text;
    };
    auto quoted = [&](size_t i) -> const std::string& {
      if (i >= w.size() || !w[i].quoted) throw UsageError(where + ": expected text in double quotes");
      return w[i].text;
    };
    if (w[0].quoted || w[0].text != "at") throw UsageError(where + ": a step begins with 'at TIME', not '" + excerpt(w[0].text) + "'");
    Step s{};
    s.where = where;
    std::string t = word(1);
    if (!t.empty() && t[0] == '+') {
      // Counts from the previous step's start, not from the end of its hold: after "at 100ms key
      // 5", "at +50ms" means 150ms. On the first step it counts from 0.
      s.at = sum_time(prev, parse_time(t.substr(1), where), where);
    } else {
      s.at = parse_time(t, where);
      // Equal times pass, so several steps may share one moment and keep their file order.
      if (s.at < prev) throw UsageError(where + ": steps must be in time order (" + excerpt(t) + " is before the previous step)");
    }
    prev = s.at;
    const std::string& verb = word(2);
    // Index of the first word the step does not use; each verb moves it, and the check after the
    // chain refuses leftovers. "at 1s key 5 hold 80ms" uses six words, so it becomes 6.
    size_t end = 3;
    if (verb == "key") {
      s.kind = Step::Kind::Key;
      s.key = parse_key(word(3), where);
      s.hold = vb::Keypad::kDefaultHold;
      end = 4;
      if (w.size() > 4 && w[4].text == "hold" && !w[4].quoted) {
        s.hold = parse_time(word(5), where);
        end = 6;
      }
      sum_time(s.at, s.hold, where);  // the release must be in range too
    } else if (verb == "press" || verb == "release") {
      s.kind = verb == "press" ? Step::Kind::Press : Step::Kind::Release;
      s.key = parse_key(word(3), where);
      end = 4;
    } else if (verb == "type") {
      s.kind = Step::Kind::Type;
      s.text = quoted(3);
      end = 4;
    } else if (verb == "expect") {
      if (w.size() > 3 && w[3].quoted) {
        s.kind = Step::Kind::ExpectConsole;
        s.text = w[3].text;
        end = 4;
      } else {
        const std::string& what = word(3);
        end = 5;
        if (what == "display") {
          s.kind = Step::Kind::ExpectDisplay;
          s.text = quoted(4);
        } else if (what == "leds") {
          s.kind = Step::Kind::ExpectLeds;
          s.text = quoted(4);
          // Counted after escapes are decoded.
          if (s.text.size() != 8) throw UsageError(where + ": expect leds needs 8 characters, LED1 first (e.g. \"-2------\")");
        } else if (what == "clicks") {
          s.kind = Step::Kind::ExpectClicks;
          try {
            size_t used = 0;
            s.number = std::stol(word(4), &used);
            // Jumps to the handler below so that partial numbers and negative counts share its
            // message. A missing word also lands there, where calling word(4) again throws the
            // "ends too early" error instead.
            if (used != word(4).size() || s.number < 0) throw 0;
          } catch (...) {
            throw UsageError(where + ": expect clicks needs a count, not '" + excerpt(word(4)) + "'");
          }
        } else {
          throw UsageError(where + ": expect what? (\"TEXT\", display \"TEXT\", leds \"TEXT\", clicks N), not '" + excerpt(what) + "'");
        }
      }
    } else if (verb == "stop") {
      s.kind = Step::Kind::Stop;
    } else {
      throw UsageError(where + ": unknown step '" + excerpt(verb) + "' (key, press, release, type, expect, stop)");
    }
    if (w.size() > end) throw UsageError(where + ": unexpected '" + excerpt(w[end].text) + "' at the end of the step");
    steps.push_back(std::move(s));
  }
  return steps;
}

std::vector<Step> load_script(const std::string& path) {
  return parse_script(vb::read_input_file(path, "script", kMaxScriptBytes), path);
}

}  // namespace vbcli
