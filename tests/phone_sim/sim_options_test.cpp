// The simulator's command line: what it accepts, the one-line reasons for what it refuses, and a
// help text whose every option the parser knows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_options.h"

namespace engine::sim {
namespace {

// Feeds command lines to parseSimOptions and checks the result, the error text and the values
// stored, then takes the help text apart and gives every option named there back to the parser.
// Both tests go through this helper, which puts a program name in front and a null pointer at the
// end, as main would receive them. The null is not counted in the argument count. Callers pass a
// new SimOptions and error string for each command line, so nothing is left over from the one
// before.
ParseResult parse(std::vector<std::string> args, SimOptions& o, std::string& error) {
  args.insert(args.begin(), "phone-sim");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parseSimOptions(int(args.size()), argv.data(), o, error);
}

TEST(SimOptions, AcceptsAndRefuses) {
  struct Case {
    std::vector<std::string> args;
    ParseResult result;
    const char* reason;  // part of the error, for Bad
  } cases[] = {
      {{}, ParseResult::Ok, ""},
      {{"--help"}, ParseResult::Help, ""},
      {{"-h"}, ParseResult::Help, ""},
      {{"--stream-port=0", "--info-port", "-1", "--frames", "5"}, ParseResult::Ok, ""},
      {{"--stop-reading-after", "2", "--stop-sending-after=1.5", "--die-in-frame", "3"}, ParseResult::Ok, ""},
      {{"--frames", "abc"}, ParseResult::Bad, "--frames: a count expected, not \"abc\""},
      {{"--width", "8"}, ParseResult::Bad, "--width: 16..3840 expected"},
      {{"--width"}, ParseResult::Bad, "missing value for --width"},
      {{"--stream-port", "70000"}, ParseResult::Bad, "--stream-port"},
      {{"--id", "12"}, ParseResult::Bad, "32 hex digits"},
      {{"--send", "nonsense"}, ParseResult::Bad, "--send"},
      {{"--bogus"}, ParseResult::Bad, "unknown or ambiguous option --bogus"},
      {{"--s", "1"}, ParseResult::Bad, "ambiguous"},  // --send, --send-delay, --stream-port, ...
      {{"stray"}, ParseResult::Bad, "unexpected argument \"stray\""},
      {{"--die-in-frame", "-1"}, ParseResult::Bad, "--die-in-frame"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    SimOptions o;
    std::string error;
    EXPECT_EQ(parse(c.args, o, error), c.result);
    if (c.result == ParseResult::Bad) {
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
      // The reason has to stay on one line, whatever the bad argument was.
      EXPECT_EQ(error.find('\n'), std::string::npos);
    }
  }
  SimOptions o;
  std::string error;
  ASSERT_EQ(parse({"--stop-reading-after=2.5", "--die-in-frame", "7", "--fps=25"}, o, error), ParseResult::Ok);
  EXPECT_EQ(o.stopReadingAfter, 2.5);
  // This option was not given, so it must still hold its default of -1.
  EXPECT_EQ(o.stopSendingAfter, -1);
  EXPECT_EQ(o.dieInFrame, std::optional<uint64_t>(7));
  EXPECT_EQ(o.fps, std::optional<float>(25.0f));
}

TEST(SimOptions, HelpListsOnlyOptionsTheParserKnows) {
  const std::string help = simUsage();
  int seen = 0;
  size_t start = 0;
  while (start < help.size()) {
    size_t end = help.find('\n', start);
    std::string text = help.substr(start, end - start);
    // The last line may have no newline; find then gives npos, and start moves to the end of the
    // text to stop the loop.
    start = end == std::string::npos ? help.size() : end + 1;
    // Option lines: indented, an optional "-h, ", then the long name.
    size_t at = text.find_first_not_of(' ');
    // Skips headings, which start in the first column, and blank lines, where no other character
    // is found.
    if (at == 0 || at == std::string::npos) continue;
    if (text.compare(at, 4, "-h, ") == 0) at += 4;
    if (text.compare(at, 2, "--") != 0) continue;
    size_t nameEnd = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", at + 2);
    const std::string name = text.substr(at, nameEnd - at);
    // A name followed by " <" is taken as an option that needs a value.
    const bool takesValue = nameEnd != std::string::npos && text.compare(nameEnd, 2, " <") == 0;
    std::vector<std::string> args{name};
    // Options with a format of their own get a fitting sample; the others must accept 16. A new
    // option that refuses 16 needs its own entry here.
    if (takesValue)
      args.push_back(name == "--send" ? "ping" : name == "--id" ? std::string(32, 'a') : name == "--formats" ? "16x16@30" : "16");
    SimOptions o;
    std::string error;
    // Only Bad counts as unknown, because --help rightly returns Help and not Ok.
    EXPECT_NE(parse(args, o, error), ParseResult::Bad) << name << ": " << error;
    ++seen;
  }
  // Without this count, a change of layout that made every line be skipped would let the test pass
  // with nothing checked.
  EXPECT_GT(seen, 25);
}

}  // namespace
}  // namespace engine::sim
