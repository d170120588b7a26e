// helperctl: talks to the helper service over its pipe, and registers or
// removes the service. The key comes from HELPER_AUTH_KEY or a key file,
// never from the command line, and is never printed.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/helper_client.hpp"
#include "common/environment.hpp"
#include "common/grow_buffer.hpp"
#include "common/text.hpp"
#include "machine_setup.hpp"
#include "protocol/methods.hpp"
#include "protocol/names.hpp"
#include "protocol/requests.hpp"
#include "service_setup.hpp"
#include "win32/owners.hpp"

namespace {

// Shown when parse refuses the words and when run matches no command, both ending in status 2.
// Nothing ties this text to the code: a new option has to be added here, in takes_value if it
// carries a value, and in run.
constexpr char kUsage[] = R"(usage: helperctl [--pipe NAME] [--name SERVICE] [--key-file PATH] COMMAND [OPTIONS]

Requests (signed with HELPER_AUTH_KEY, else the hexadecimal key in --key-file,
else the machine's key file %ProgramData%\CorviaTasvel\helper.key):
  ping                                 the core digest the helper accepts
  logs                                 the helper's recent log
  start --path EXE --arg ARG [--home-dir DIR]
  stop                                 stop the core
  priority --process NAME (--enable | --disable)
  stop-service                         ask the helper to stop itself
  raw                                  send standard input as one frame body,
                                       unchanged and unsigned; print the answer
The pipe is --pipe, else HELPER_PIPE_NAME, else \\.\pipe\CorviaTasvel.Helper.
A request is sent only when the pipe's server is the process of the helper
service (--name, else HELPER_SERVICE_NAME, else CorviaTasvelHelperService).

Service setup (as an administrator):
  install --binary HELPER.EXE [--name NAME] [--pipe-name NAME]
                                       register the service; its environment
                                       gets the key (and the pipe name)
  uninstall [--name NAME]              stop and remove the service
  service-start [--name NAME]          start it and wait until it runs
  service-stop [--name NAME]           send the stop control and wait
  service-status [--name NAME]
  new-key --key-file PATH              write a new random key, readable only
                                       by SYSTEM and Administrators

Machine set-up (what the installer runs, as SYSTEM):
  machine-install                      keep the machine's key (or make one) in
                                       its key file; register the service for
                                       helper.exe beside helperctl with it; start it
  machine-uninstall [--name NAME] [--keep-key]
                                       stop and remove the service; remove the
                                       key file and its folder (kept for an upgrade)

Exit status: 0 success, 1 the helper answered with an error, 2 anything else.
)";

// The command line after parsing: one command word, options that carry a value, and bare flags.
// Values stay wide so that paths reach the Windows calls unchanged; option_utf8 converts only
// where UTF-8 text is wanted, and an absent option stays distinct from an empty one.
struct Arguments {
  std::string command;
  // Keyed by the name with its dashes, such as "--name". A repeated option overwrites the earlier
  // value, so the last one wins.
  std::map<std::string, std::wstring> options;
  std::vector<std::string> flags;

  std::optional<std::wstring> option(const std::string& name) const {
    const auto found = options.find(name);
    if (found == options.end()) return std::nullopt;
    return found->second;
  }
  std::optional<std::string> option_utf8(const std::string& name) const {
    const auto value = option(name);
    if (!value) return std::nullopt;
    return helper::wide_to_utf8_lossy(*value);
  }
  bool flag(const std::string& name) const {
    for (const auto& f : flags)
      if (f == name) return true;
    return false;
  }
};

// Decides whether parse consumes the following word. A name not listed here becomes a flag and its
// intended value is read as an ordinary word: with "--other x ping", x becomes the command and
// ping is refused as unexpected.
bool takes_value(const std::string& name) {
  for (const char* known : {"--pipe", "--key-file", "--path", "--arg", "--home-dir", "--process", "--binary",
                            "--name", "--pipe-name"})
    if (name == known) return true;
  return false;
}

// Options may stand before or after the command. Unknown flags are stored without complaint, and a
// missing command leaves the field empty for run to handle. When nothing is returned, `error`
// holds the reason.
std::optional<Arguments> parse(int count, wchar_t** values, std::string& error) {
  Arguments arguments;
  // Starts at 1 because the first word is the program itself.
  for (int i = 1; i < count; ++i) {
    const std::string word = helper::wide_to_utf8_lossy(values[i]);
    if (word.rfind("--", 0) == 0) {
      // Checked before anything is stored, and the message never echoes the word, so a key typed
      // here is not printed back. "--key-file" passes, being neither "--key" itself nor a word
      // beginning with "--key=".
      if (word == "--key" || word.rfind("--key=", 0) == 0) {
        error = "the key is never given on the command line: use HELPER_AUTH_KEY or --key-file";
        return std::nullopt;
      }
      if (takes_value(word)) {
        if (i + 1 >= count) {
          error = word + " needs a value";
          return std::nullopt;
        }
        // The next word is taken whatever it looks like: "--name --pipe x" sets --name to "--pipe"
        // and leaves x as the command. The form "--name=x" is not split; it ends up among the
        // flags.
        arguments.options[word] = values[++i];
      } else {
        arguments.flags.push_back(word);
      }
    } else if (arguments.command.empty()) {
      arguments.command = word;
    } else {
      error = "unexpected argument: " + word;
      return std::nullopt;
    }
  }
  return arguments;
}

// Returns the status as well as printing, so that callers can leave with `return fail(...)`.
// Status 2 keeps these failures apart from an error the helper itself answered, which is 1.
int fail(const std::string& message) {
  std::cerr << "helperctl: " << message << "\n";
  return 2;
}

// Written by length, so a zero byte inside the body does not cut it short.
void print_body(const std::string& body) {
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// --name, else HELPER_SERVICE_NAME, else the helper's default name.
std::string service_name_option(const Arguments& arguments) {
  return arguments.option_utf8("--name").value_or(helper_client::default_service_name());
}

// Every request goes to the helper service's own process only.
helper_client::ClientOptions client_options(const Arguments& arguments) {
  helper_client::ClientOptions options;
  options.pipe_name = arguments.option_utf8("--pipe").value_or(helper_client::default_pipe_name());
  options.service_name = service_name_option(arguments);
  options.id_prefix = "helperctl";
  return options;
}

// One signed request; prints the response body.
int request(const Arguments& arguments, std::string_view method, std::string body) {
  // The key is obtained before anything is sent, so a missing or unusable key ends here with
  // status 2.
  auto client = helper_client::Client::with_machine_key(client_options(arguments), arguments.option("--key-file"));
  if (!client) return fail(client.error());
  // Kept in a variable because its id is needed again below, to judge the response against this
  // very request.
  const auto signed_request = client->signed_request(method, std::move(body));
  auto response = client->send(signed_request);
  if (!response) return fail(response.error());
  print_body(*response);
  // The body is printed in either case; only the status tells success from an error answer. A
  // failed exchange has already returned 2.
  return helper::is_ok_response(*response, signed_request.id) ? 0 : 1;
}

// Unsigned: needs no key.
int raw(const Arguments& arguments) {
  // In text mode the C runtime would turn CR LF into LF on input, stop at a 0x1A byte, and expand
  // LF on output. The frame must pass unchanged both ways.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  std::string body;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) body.append(chunk, got);
  auto response = helper_client::exchange(client_options(arguments), body);
  if (!response) return fail(response.error());
  // No newline is added and the answer is not judged: whatever the helper answers gives status 0.
  std::fwrite(response->data(), 1, response->size(), stdout);
  return 0;
}

int print_status(const std::string& name, const SERVICE_STATUS_PROCESS& status) {
  // The service manager's state alone is not relied on: a service reported as running is also
  // checked for a live process, and the mismatch is shown beside the state.
  const bool gone = status.dwCurrentState == SERVICE_RUNNING && !helperctl::service_process_alive(status);
  std::cout << name << ": " << helperctl::state_name(status.dwCurrentState) << (gone ? " (its process has ended)" : "")
            << ", process " << status.dwProcessId
            << ", exit code " << status.dwWin32ExitCode << ", service-specific exit code "
            << status.dwServiceSpecificExitCode << "\n";
  return 0;
}

// Path and key are both settled before install_service is called, so a bad argument leaves the
// machine unchanged.
int install(const Arguments& arguments) {
  const auto binary = arguments.option("--binary");
  if (!binary) return fail("install needs --binary PATH");
  // A relative path would be resolved against another working directory once the service manager
  // starts the binary, so the full path is registered. GetFullPathNameW returns the needed size
  // when the buffer is too small, which lets the read be repeated with a larger one.
  const auto resolved = helper::read_growing<wchar_t>([&](wchar_t* data, std::size_t capacity) -> std::size_t {
    return GetFullPathNameW(binary->c_str(), static_cast<DWORD>(capacity), data, nullptr);
  });
  if (!resolved) return fail("cannot resolve the path of the helper binary");
  const std::wstring& full = *resolved;
  if (GetFileAttributesW(full.c_str()) == INVALID_FILE_ATTRIBUTES) return fail("no helper binary at the given path");

  auto key = helper_client::load_key(arguments.option("--key-file"));
  if (!key) return fail(key.error());
  helperctl::InstallOptions options;
  options.binary_path = full;
  // Left empty when not given, unlike service_name_option, which fills in a default;
  // install_service receives the absence itself.
  options.name = arguments.option_utf8("--name");
  options.pipe_name = arguments.option_utf8("--pipe-name");
  options.key = std::move(key).value();
  auto installed = helperctl::install_service(options);
  if (!installed) return fail(installed.error());
  std::cout << "installed service " << installed.value() << "\n";
  return 0;
}

// Each matching branch returns its own exit status, so the usage text at the end is reached only
// by an empty or unknown command.
int run(const Arguments& arguments) {
  const std::string& command = arguments.command;
  if (command == "ping") return request(arguments, helper::method::HELPER_PING, "");
  if (command == "logs") return request(arguments, helper::method::HELPER_LOGS, "");
  if (command == "stop") return request(arguments, helper::method::CORE_STOP, "");
  if (command == "stop-service") return request(arguments, helper::method::HELPER_STOP_SERVICE, "");
  if (command == "start") {
    const auto path = arguments.option_utf8("--path");
    const auto arg = arguments.option_utf8("--arg");
    if (!path || !arg) return fail("start needs --path and --arg");
    return request(arguments, helper::method::CORE_START,
                   helper::encode_start_params({*path, *arg, arguments.option_utf8("--home-dir")}));
  }
  if (command == "priority") {
    const auto process = arguments.option_utf8("--process");
    // Equal values mean both flags were given or neither was, and both cases are refused. Past
    // this check --enable alone carries the choice: with only --disable it is false, and false is
    // sent.
    if (!process || arguments.flag("--enable") == arguments.flag("--disable"))
      return fail("priority needs --process NAME and one of --enable, --disable");
    return request(arguments, helper::method::PROCESS_SET_PRIORITY,
                   helper::encode_priority_params({*process, arguments.flag("--enable")}));
  }
  if (command == "raw") return raw(arguments);
  if (command == "install") return install(arguments);
  if (command == "uninstall") {
    const std::string name = service_name_option(arguments);
    auto removed = helperctl::uninstall_service(name);
    if (!removed) return fail(removed.error());
    std::cout << "removed service " << name << "\n";
    return 0;
  }
  if (command == "service-start" || command == "service-stop" || command == "service-status") {
    const std::string name = service_name_option(arguments);
    // All three answer with a service status, so one failure check and one print serve them.
    // Status 0 means the call worked; the state reached has to be read from the printed line.
    auto status = command == "service-start"  ? helperctl::start_service(name)
                  : command == "service-stop" ? helperctl::stop_service(name)
                                              : helperctl::query_service(name);
    if (!status) return fail(status.error());
    return print_status(name, status.value());
  }
  if (command == "machine-install") {
    // Fixed arguments: the installer's command line says nothing about
    // what is installed where, helperctl takes the helper beside itself.
    const auto own = helper::own_executable_path();
    if (!own) return fail("cannot read helperctl's own path");
    const auto folder_end = own->find_last_of(L"\\/");
    if (folder_end == std::wstring::npos) return fail("cannot read helperctl's own folder");
    // The + 1 keeps the separator: for C:\App\helperctl.exe the last one is at index 6, so the
    // first 7 characters, C:\App\, are joined with helper.exe.
    auto installed = helperctl::install_machine(own->substr(0, folder_end + 1) + L"helper.exe");
    if (!installed) return fail(installed.error());
    std::cout << "installed and started service " << installed.value() << "\n";
    return 0;
  }
  if (command == "machine-uninstall") {
    const std::string name = service_name_option(arguments);
    const bool keep_key = arguments.flag("--keep-key");
    // A failure to remove the service does not stop the attempt on the key folder, so the one
    // error printed may join two problems with "; ".
    auto removed = helperctl::uninstall_machine(name, keep_key);
    if (!removed) return fail(removed.error());
    std::cout << "removed service " << name << (keep_key ? "; the machine's key stays\n" : " and the machine's key\n");
    return 0;
  }
  if (command == "new-key") {
    // Here --key-file names the file to be written; for requests and install it names the one to
    // read the key from.
    const auto path = arguments.option("--key-file");
    if (!path) return fail("new-key needs --key-file PATH");
    auto written = helperctl::write_new_key_file(*path);
    if (!written) return fail(written.error());
    std::cout << "wrote a new key file\n";
    return 0;
  }
  std::cerr << kUsage;
  return 2;
}

}  // namespace

// Takes no parameters because narrow ones could lose characters of a path; the wide command line
// is split again instead.
int main() {
  int count = 0;
  // One block holds the array and its strings. parse copies what it keeps, so the parsed arguments
  // do not point into it.
  const win32::UniqueLocal<wchar_t*> values(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!values) return fail("cannot read the command line");
  std::string error;
  const auto arguments = parse(count, values.get(), error);
  if (!arguments) {
    std::cerr << "helperctl: " << error << "\n" << kUsage;
    return 2;
  }
  return run(*arguments);
}
