#include "directory/error_record.h"

#include <cstdio>
#include <string>

#include "common/log.h"
#include "common/platform/settings_key.h"
#include "link/messages.h"
#include "link/phone_link.h"

namespace engine {

namespace {

constexpr char kValueName[] = "erd";
constexpr size_t kRecordBuffer = 256;  // terminating zero included
constexpr size_t kReportBuffer = 255;  // a stored text of 255 or more cannot be reported

}  // namespace

void writeErrorRecord(std::string_view place, int32_t code) {
  logLine(LogLevel::Warning, "failure code %.*s:%d", int(place.size()), place.data(), int(code));
  try {
    auto key = SettingsKey::open(true);
    if (!key) return;
    char existing[kRecordBuffer];
    auto read = key->readString(kValueName, existing, sizeof existing);
    // An earlier record, or a value of another type, stays.
    if (read == SettingsKey::ReadResult::Ok || read == SettingsKey::ReadResult::OtherType) return;
    std::string text = "we:";
    text.append(place);
    text += ':';
    text += std::to_string(code);
    key->writeString(kValueName, text);
  } catch (...) {
    // Never fails: an allocation failure just loses the note.
  }
}

void reportErrorRecord(PhoneLink& link) {
  std::optional<WireMessage<kErrorReportSize>> report;
  try {
    auto key = SettingsKey::open(false);
    if (!key) return;
    char text[kReportBuffer];
    auto read = key->readString(kValueName, text, sizeof text);
    key->deleteValue(kValueName);
    if (read == SettingsKey::ReadResult::Ok)
      report = buildErrorReport(text);
    else if (read == SettingsKey::ReadResult::OtherType)
      report = buildErrorReport({});  // the text field stays all zero
  } catch (...) {
    return;
  }
  if (report) link.send(report->data(), report->size());
}

}  // namespace engine
