// SPDX-License-Identifier: BSD-2-Clause
// Every message a program can print is explained in its manual page: the
// format of each pWarn, pError, pFerror, die and chdie call in the sources
// (src/common for both programs, src/client for tarnel, src/server for
// radidez) is taken apart at its conversions (%s, %d...), and each literal
// piece of it must appear in the page's text. A new message fails this test
// until the page tells what it means.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs of white space as one space.
std::string squeeze(const std::string &text) {
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

// The page's text as a reader sees it, near enough: roff escapes for the
// hyphen, backslash, quotes and the zero-width space resolved, and the
// request lines' names dropped.
std::string page_text(const std::string &path) {
  std::string t = slurp(path);
  const std::pair<const char *, const char *> escapes[] = {
      {"\\\\-", "-"}, {"\\\\\\(aq", "'"}, {"\\\\\\(dq", "\""}, {"\\\\&", ""}, {"\\\\e", "\\"},
      {"\\\\\\(em", "--"}, {"\\\\fB|\\\\fI|\\\\fR|\\\\fP", ""}, {"\\n\\.[A-Z]+ ?", "\n"}, {"\"", ""}};
  for (const auto &[from, to] : escapes) t = std::regex_replace(t, std::regex(from), to);
  return squeeze(t);
}

// The format strings of the program's messages: the string literals (joined
// as the compiler joins adjacent ones) that open each call.
std::vector<std::string> formats(const std::vector<std::string> &dirs) {
  std::vector<std::string> out;
  const std::regex call("\\b(?:pWarn|pError|pFerror|die|chdie)\\(\\s*((?:\"(?:[^\"\\\\]|\\\\.)*\"\\s*)+)");
  const std::regex literal("\"((?:[^\"\\\\]|\\\\.)*)\"");
  for (const auto &dir : dirs) {
    for (const auto &entry : std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/" + dir)) {
      if (entry.path().extension() != ".cpp") continue;
      std::string src = slurp(entry.path());
      for (std::sregex_iterator m(src.begin(), src.end(), call), end; m != end; ++m) {
        std::string lits = (*m)[1], fmt;
        for (std::sregex_iterator l(lits.begin(), lits.end(), literal); l != end; ++l) fmt += (*l)[1];
        out.push_back(fmt);
      }
    }
  }
  return out;
}

// The pieces of a format between its conversions, with C escapes (\n, \")
// as the reader sees them; pieces of fewer than 3 characters say nothing.
std::vector<std::string> pieces(const std::string &fmt) {
  std::string text = std::regex_replace(fmt, std::regex("\\\\n"), " ");
  text = std::regex_replace(text, std::regex("\\\\(.)"), "$1");
  text = std::regex_replace(text, std::regex("%%"), "%");
  std::vector<std::string> out;
  const std::regex conv("%[-+ #0]*[0-9*]*(?:\\.[0-9*]+)?(?:hh|h|ll|l|z)?[diouxXcsp]");
  std::sregex_token_iterator it(text.begin(), text.end(), conv, -1), end;
  for (; it != end; ++it) {
    std::string p = squeeze(*it);
    while (!p.empty() && p.front() == ' ') p.erase(0, 1);
    while (!p.empty() && p.back() == ' ') p.pop_back();
    if (p.size() >= 3) out.push_back(p);
  }
  return out;
}

TEST(ManPages, DiagnosticsListEveryMessageOfTheirProgram) {
  const struct {
    const char *page;
    std::vector<std::string> dirs;
  } programs[] = {{"dist/man/tarnel.1", {"src/common", "src/client"}},
                  {"dist/man/radidez.8", {"src/common", "src/server"}}};
  for (const auto &p : programs) {
    SCOPED_TRACE(p.page);
    std::string text = page_text(std::string(SOURCE_DIR) + "/" + p.page);
    std::vector<std::string> fmts = formats(p.dirs);
    EXPECT_GT(fmts.size(), 40u);  // the extraction found the messages
    for (const auto &f : fmts)
      for (const auto &piece : pieces(f))
        EXPECT_NE(text.find(piece), std::string::npos) << "not in the page: \"" << piece
                                                       << "\" of the message \"" << f << "\"";
  }
}

}  // namespace
