// The device daemon's command line: the input is cut at its zero bytes into arguments. A parse
// that succeeds leaves only what the usage allows; one that fails says why; neither faults.

#include <cstring>
#include <string>
#include <vector>

#include "daemon_options.h"
#include "fuzz_support.h"

using namespace engine::devices;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"tovek-devices"};
  std::string word;
  for (size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += char(data[i]);
    }
  }
  if (!word.empty()) words.push_back(word);
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);

  DaemonOptions o;
  std::string error;
  bool help = false;
  const bool ok = parseDaemonOptions(int(words.size()), argv.data(), o, error, help);
  if (!ok) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  if (help) return 0;
  FUZZ_CHECK(!o.slots.empty() && o.slots.size() <= 4);
  for (size_t i = 0; i < o.slots.size(); ++i) {
    FUZZ_CHECK(o.slots[i] >= 0 && o.slots[i] <= 3);
    FUZZ_CHECK(i == 0 || o.slots[i] > o.slots[i - 1]);
  }
  FUZZ_CHECK(o.width >= 2 && o.width <= 3840 && o.width % 2 == 0);
  FUZZ_CHECK(o.height >= 2 && o.height <= 2160 && o.height % 2 == 0);
  FUZZ_CHECK(o.fps >= 1 && o.fps <= 120);
  FUZZ_CHECK(o.layout >= 0 && o.layout <= 3);
  for (const V4l2Target& t : o.v4l2) {
    FUZZ_CHECK(!t.target.empty());
    bool served = false;
    for (int s : o.slots) served = served || s == t.slot;
    FUZZ_CHECK(served);
  }
  return 0;
}
