// Every message reader on any bytes: what it hands back lies inside the message it was given.

#include "fuzz_support.h"
#include "link/messages.h"

using namespace engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty span passes wherever it points, since within accepts a zero length before it compares
  // addresses.
  auto in = [&](std::span<const uint8_t> s) { FUZZ_CHECK(fuzz::within(s.data(), s.size(), data, size)); };
  in(messageBytes(data, size));
  messageTypeOf(data, size);
  if (auto a = readPhoneAnnouncement(data, size)) {
    in(a->nameField);
    FUZZ_CHECK(fuzz::within(a->name.data(), a->name.size(), a->nameField.data(), a->nameField.size()));
  }
  if (auto a = readAudioPacket(data, size)) in(a->packet);
  if (auto v = readVideoPacket(data, size)) in(v->data);
  if (auto f = readFormatOffer(data, size)) {
    in(f->entries);
    // Checked before the loop, because format(i) is then called for each index below count; the
    // cast makes the product a size_t.
    FUZZ_CHECK(f->entries.size() >= size_t(f->count) * kFormatEntrySize);
    for (size_t i = 0; i < f->count; ++i) f->format(i);
  }
  readPasscodeChallenge(data, size);
  if (auto t = readTextList(data, size)) {
    in(t->names);
    char text[300];
    size_t n = joinTextList(*t, text, sizeof text);
    // The returned length excludes the terminator, so at most 299 here, which also keeps text[n]
    // inside the array.
    FUZZ_CHECK(n < sizeof text && text[n] == '\0');
    char tiny[1];
    // One byte has room for the terminator alone, so the joined length must be 0 whatever the
    // names are.
    FUZZ_CHECK(joinTextList(*t, tiny, 1) == 0 && tiny[0] == '\0');
  }
  readQuad(data, size);
  readButtonEvent(data, size);
  readFocusDistance(data, size);
  return 0;
}
