// A stand-in for git.exe in the Windows tests: writes down how it was started and answers as
// the test says, through environment variables:
//   YAV_FAKE_GIT_LOG       the file it appends to: "pid <n>", then one "arg <text>" line per
//                          argument (without the program's name) and one "env <NAME>=<value>"
//                          line per variable, then "end"; all UTF-8
//   YAV_FAKE_GIT_SLEEP_MS  how long it sleeps after writing, before it answers
//   YAV_FAKE_GIT_OUT       what it prints on standard output
//   YAV_FAKE_GIT_EXIT      its exit status (0 when unset)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace {

std::string utf8(const wchar_t* text) {
  return yav::platform::utf8_of(std::filesystem::path(std::wstring(text)));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using yav::platform::get_env;
  if (auto log = get_env("YAV_FAKE_GIT_LOG")) {
    std::string record = "pid " + std::to_string(yav::platform::current_pid()) + "\n";
    for (int i = 1; i < argc; ++i) record += "arg " + utf8(argv[i]) + "\n";
    for (wchar_t** variable = _wenviron; variable && *variable; ++variable) {
      record += "env " + utf8(*variable) + "\n";
    }
    record += "end\n";
    std::ofstream(yav::platform::path_from_utf8(*log), std::ios::binary | std::ios::app)
        << record << std::flush;
  }
  if (auto sleep = get_env("YAV_FAKE_GIT_SLEEP_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(sleep->c_str())));
  }
  if (auto out = get_env("YAV_FAKE_GIT_OUT")) std::fputs(out->c_str(), stdout);
  auto code = get_env("YAV_FAKE_GIT_EXIT");
  return code ? std::atoi(code->c_str()) : 0;
}
