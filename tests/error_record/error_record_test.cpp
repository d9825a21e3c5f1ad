/*
 * Checks that a failure written by writeErrorRecord is stored as one text value, and that
 * reportErrorRecord sends it over a link once and then deletes it. The fixture points the settings
 * folder at a fresh temporary directory, so tests share no stored state. Tests look at the value
 * through SettingsKey or the file system, and at the message through the copy CapturingLink keeps.
 */
#include "link/error_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/settings_key.h"
#include "link/phone_link.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

class CapturingLink : public PhoneLink {
 public:
  bool send(const uint8_t* data, size_t length) override {
    // Copies the bytes, so tests can read the message after the sender's buffer is gone.
    sent.emplace_back(data, data + length);
    return true;
  }
  void close() override {}
  std::vector<std::vector<uint8_t>> sent;
};

class ErrorRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/error-record-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Only named here, not created: the tests check whether the code under test makes it.
    folder_ = root_ / "settings";
    setenv("TOVEK_SETTINGS_DIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TOVEK_SETTINGS_DIR");
    fs::remove_all(root_);
  }
  // Gives nullopt alike for a missing folder, a missing value and a value that is not readable as
  // text; tests that must tell these apart call readString themselves.
  std::optional<std::string> stored() {
    auto key = SettingsKey::open(false);
    if (!key) return std::nullopt;
    char text[256];
    if (key->readString("erd", text, sizeof text) != SettingsKey::ReadResult::Ok)
      return std::nullopt;
    return std::string(text);
  }
  // The text begins after the 12-byte head and is read up to its first zero byte, so the message
  // must contain one.
  static std::string reportedText(const std::vector<uint8_t>& m) {
    return std::string(reinterpret_cast<const char*>(&m[12]));
  }

  fs::path root_;
  fs::path folder_;
};

TEST_F(ErrorRecordTest, FirstFailureWinsUntilAPhoneCollectsIt) {
  writeErrorRecord("so", 104);
  // The second failure must not replace the first while the first is still uncollected.
  writeErrorRecord("so", 109);
  EXPECT_EQ(stored(), "we:so:104");

  CapturingLink link;
  reportErrorRecord(link);
  ASSERT_EQ(link.sent.size(), 1u);
  const auto& m = link.sent[0];
  ASSERT_EQ(m.size(), 268u);
  // The first four bytes are the little-endian word 0x0C00010C: type 12 in the top byte and length
  // 268 (0x10C) below it.
  const uint8_t head[12] = {0x0c, 0x01, 0x00, 0x0c, 12, 0, 0, 0, 15, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 12),
            std::vector<uint8_t>(head, head + 12));
  EXPECT_EQ(reportedText(m), "we:so:104");
  // The text has 9 characters, so everything from byte 21 to the end must be zero and no stale
  // memory is sent.
  for (size_t i = 12 + 9; i < m.size(); ++i) ASSERT_EQ(m[i], 0) << i;
  EXPECT_EQ(stored(), std::nullopt);

  reportErrorRecord(link);  // nothing left to send
  EXPECT_EQ(link.sent.size(), 1u);

  writeErrorRecord("sd.L12.F3", -153);
  EXPECT_EQ(stored(), "we:sd.L12.F3:-153");
}

TEST_F(ErrorRecordTest, FilesArePrivateAndWrittenWhole) {
  writeErrorRecord("qc", 75);
  struct stat st{};
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((folder_ / "erd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(folder_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST_F(ErrorRecordTest, RecordsTooLongToReportAreDeletedUnsent) {
  struct Case {
    size_t length;
    bool sent;
  };
  // 254 characters is the longest text that is sent. At 255 the record is dropped, but its file is
  // deleted just as after a successful report.
  for (Case c : {Case{254, true}, Case{255, false}, Case{300, false}}) {
    auto key = SettingsKey::open(true);
    ASSERT_TRUE(key);
    std::string text(c.length, 'r');
    ASSERT_TRUE(key->writeString("erd", text));
    CapturingLink link;
    reportErrorRecord(link);
    ASSERT_EQ(link.sent.size(), c.sent ? 1u : 0u) << c.length;
    if (c.sent) {
      EXPECT_EQ(reportedText(link.sent[0]), text);
    }
    EXPECT_FALSE(fs::exists(folder_ / "erd")) << c.length;
  }
  // An oversized record does not block the next failure.
  auto key = SettingsKey::open(true);
  ASSERT_TRUE(key->writeString("erd", std::string(400, 'r')));
  writeErrorRecord("so", 219);
  EXPECT_EQ(stored(), "we:so:219");
}

TEST_F(ErrorRecordTest, AValueOfAnotherTypeStaysAndIsReportedEmpty) {
  auto key = SettingsKey::open(true);
  ASSERT_TRUE(key);
  const uint8_t number[4] = {1, 0, 0, 0};
  // A number under the same name is not overwritten by writeErrorRecord. The report then sends a
  // message whose text area is all zero and removes the value, so the name is free again.
  ASSERT_TRUE(key->writeValue("erd", SettingsKey::ValueType::Number, number));
  writeErrorRecord("so", 104);
  char buffer[256];
  EXPECT_EQ(key->readString("erd", buffer, sizeof buffer), SettingsKey::ReadResult::OtherType);

  CapturingLink link;
  reportErrorRecord(link);
  ASSERT_EQ(link.sent.size(), 1u);
  for (size_t i = 12; i < 268; ++i) ASSERT_EQ(link.sent[0][i], 0) << i;
  EXPECT_EQ(key->readString("erd", buffer, sizeof buffer), SettingsKey::ReadResult::Missing);
}

TEST_F(ErrorRecordTest, NoFolderMeansNoReportAndNoFolderMade) {
  CapturingLink link;
  reportErrorRecord(link);
  EXPECT_TRUE(link.sent.empty());
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(ErrorRecordTest, SettingsFolderFollowsTheEnvironment) {
  const std::string root = root_.string();
  struct Case {
    const char* settingsDir;
    const char* xdg;
    const char* home;
    std::string expected;
  };
  const Case cases[] = {
      {"/x/own", "/x/xdg", "/x/home", "/x/own"},
      {nullptr, "/x/xdg", "/x/home", "/x/xdg/tovek/webcam"},
      {nullptr, nullptr, "/x/home", "/x/home/.config/tovek/webcam"},
  };
  const char* savedXdg = getenv("XDG_CONFIG_HOME");
  const char* savedHome = getenv("HOME");
  // Copies are taken because setenv and unsetenv may invalidate what getenv returned; the old
  // pointers serve later only as a was-it-set test.
  std::string xdgCopy = savedXdg ? savedXdg : "", homeCopy = savedHome ? savedHome : "";
  // A null value unsets the variable. Others get the temporary root in front, so the folders made
  // here vanish in TearDown.
  auto set = [&](const char* name, const char* value) {
    if (value)
      setenv(name, (root + value).c_str(), 1);
    else
      unsetenv(name);
  };
  for (const Case& c : cases) {
    set("TOVEK_SETTINGS_DIR", c.settingsDir);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    auto key = SettingsKey::open(true);
    ASSERT_TRUE(key) << c.expected;
    // The first variable names the folder itself, while the two fallbacks get a subfolder
    // appended.
    EXPECT_EQ(key->folder(), root + c.expected);
    EXPECT_TRUE(fs::is_directory(root + c.expected));
  }
  // A variable that was unset before is unset again, not left as an empty string. TearDown clears
  // the third one.
  if (savedXdg) setenv("XDG_CONFIG_HOME", xdgCopy.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
  if (savedHome) setenv("HOME", homeCopy.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
}  // namespace engine
