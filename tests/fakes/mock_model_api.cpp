// A small stand-in for the model API that the real Claude Code CLI talks to.
//
//   mock_model_api <port file> <rules file> <request log>
//
// Listens on 127.0.0.1 with a system-chosen port and writes the port, as decimal text, to
// <port file> (through a rename, so a reader never sees half of it). Every request is
// appended to <request log> as one JSON line {"seq","method","path","body"} (the body parsed
// when it is JSON, else its text), so a test can see what context reached the model.
//
// `POST /v1/messages…` (not count_tokens) is answered by the first rule of <rules file>
// (read again for every request, so a test may change it between turns) that matches and is
// not used up; without one the answer is the text "ok". Every other path gets `200 {}`.
// The rules file is a JSON array of objects:
//   {"last_user_contains": "<text>",   // optional: the last user message holds this text
//    "body_contains": "<text>",        // optional: the whole request body holds this text
//    "body_lacks": "<text>",           // optional: the whole request body lacks this text
//    "times": 1,                       // optional: how often it may answer (default always)
//    "reply": [{"text": "…"}, {"tool": "Bash", "input": {"command": "…"}}]}
// A reply with a tool block ends with stop_reason "tool_use", else "end_turn". The last user
// message's text is every text block, string content and tool_result content of the last
// entry of `messages` whose role is "user".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Json = nlohmann::ordered_json;

std::string g_rules_path;
std::string g_log_path;
std::mutex g_mutex;  // guards the log, the sequence number and the use counts
long g_seq = 0;
std::map<std::size_t, long> g_used;  // rule index -> answers given

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one HTTP request from `fd` with `buffer` holding bytes read ahead. False at the end
// of the connection.
bool read_request(int fd, std::string& buffer, std::string& method, std::string& path,
                  std::string& body) {
  auto fill = [&] {
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  std::istringstream head(buffer.substr(0, end));
  buffer.erase(0, end + 4);
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> method >> path;
  std::size_t length = 0;
  bool chunked = false;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "content-length") length = std::stoul(value);
    if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) {
      chunked = true;
    }
  }
  body.clear();
  if (!chunked) {
    while (buffer.size() < length) {
      if (!fill()) return false;
    }
    body = buffer.substr(0, length);
    buffer.erase(0, length);
    return true;
  }
  for (;;) {
    std::size_t eol;
    while ((eol = buffer.find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    std::size_t size = std::stoul(buffer.substr(0, eol), nullptr, 16);
    buffer.erase(0, eol + 2);
    while (buffer.size() < size + 2) {
      if (!fill()) return false;
    }
    body += buffer.substr(0, size);
    buffer.erase(0, size + 2);
    if (size == 0) return true;
  }
}

void append_text(const Json& content, std::string& out) {
  if (content.is_string()) {
    out += content.get<std::string>();
    out += '\n';
    return;
  }
  if (!content.is_array()) return;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    if (block.contains("text") && block["text"].is_string()) {
      out += block["text"].get<std::string>();
      out += '\n';
    }
    if (block.value("type", "") == "tool_result" && block.contains("content")) {
      append_text(block["content"], out);
    }
  }
}

std::string last_user_text(const Json& request) {
  std::string out;
  if (!request.contains("messages") || !request["messages"].is_array()) return out;
  const Json& messages = request["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->is_object() && it->value("role", "") == "user") {
      if (it->contains("content")) append_text((*it)["content"], out);
      break;
    }
  }
  return out;
}

Json pick_reply(const Json& request, const std::string& raw_body) {
  std::ifstream in(g_rules_path);
  std::stringstream text;
  text << in.rdbuf();
  Json rules = Json::parse(text.str(), nullptr, false);
  if (rules.is_array()) {
    const std::string last = last_user_text(request);
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const Json& rule = rules[i];
      if (!rule.is_object()) continue;
      auto has = [&](const char* key, const std::string& hay) {
        return !rule.contains(key) || hay.find(rule[key].get<std::string>()) != std::string::npos;
      };
      if (!has("last_user_contains", last) || !has("body_contains", raw_body)) continue;
      if (rule.contains("body_lacks") &&
          raw_body.find(rule["body_lacks"].get<std::string>()) != std::string::npos) {
        continue;
      }
      if (rule.contains("times") && g_used[i] >= rule["times"].get<long>()) continue;
      ++g_used[i];
      return rule.value("reply", Json::array());
    }
  }
  return Json::array({Json{{"text", "ok"}}});
}

std::string event(const char* name, const Json& data) {
  return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
}

std::string answer_messages(const Json& request, const Json& reply, long seq) {
  const std::string model = request.value("model", "claude-sonnet-5-5");
  Json start = {{"type", "message_start"},
                {"message",
                 {{"id", "msg_mock_" + std::to_string(seq)},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model},
                  {"content", Json::array()},
                  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},
                  {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}};
  std::string out = event("message_start", start);
  bool tool = false;
  int index = 0;
  for (const auto& block : reply) {
    if (block.contains("tool")) {
      tool = true;
      const std::string id = "toolu_mock_" + std::to_string(seq) + "_" + std::to_string(index);
      out += event("content_block_start", {{"type", "content_block_start"},
                                           {"index", index},
                                           {"content_block",
                                            {{"type", "tool_use"},
                                             {"id", id},
                                             {"name", block["tool"]},
                                             {"input", Json::object()}}}});
      out += event("content_block_delta",
                   {{"type", "content_block_delta"},
                    {"index", index},
                    {"delta",
                     {{"type", "input_json_delta"},
                      {"partial_json", block.value("input", Json::object()).dump()}}}});
    } else {
      out += event("content_block_start", {{"type", "content_block_start"},
                                           {"index", index},
                                           {"content_block", {{"type", "text"}, {"text", ""}}}});
      out += event("content_block_delta",
                   {{"type", "content_block_delta"},
                    {"index", index},
                    {"delta", {{"type", "text_delta"}, {"text", block.value("text", "")}}}});
    }
    out += event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  out += event(
      "message_delta",
      {{"type", "message_delta"},
       {"delta", {{"stop_reason", tool ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
       {"usage", {{"output_tokens", 5}}}});
  out += event("message_stop", {{"type", "message_stop"}});
  return out;
}

void serve(int fd) {
  std::string buffer;
  std::string method;
  std::string path;
  std::string body;
  while (read_request(fd, buffer, method, path, body)) {
    Json request = Json::parse(body, nullptr, false);
    long seq;
    Json reply;
    const bool messages = method == "POST" && path.rfind("/v1/messages", 0) == 0 &&
                          path.find("count_tokens") == std::string::npos;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      seq = ++g_seq;
      Json line = {{"seq", seq},
                   {"method", method},
                   {"path", path},
                   {"body", request.is_discarded() ? Json(body) : request}};
      std::ofstream(g_log_path, std::ios::app)
          << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
      if (messages) reply = pick_reply(request, body);
    }
    std::string payload;
    std::string type = "application/json";
    if (messages && request.is_object() && request.value("stream", false)) {
      payload = answer_messages(request, reply, seq);
      type = "text/event-stream";
    } else if (messages) {
      Json content = Json::array();
      for (const auto& block : reply) {
        if (block.contains("tool")) {
          content.push_back({{"type", "tool_use"},
                             {"id", "toolu_mock_" + std::to_string(seq)},
                             {"name", block["tool"]},
                             {"input", block.value("input", Json::object())}});
        } else {
          content.push_back({{"type", "text"}, {"text", block.value("text", "")}});
        }
      }
      payload = Json{{"id", "msg_mock_" + std::to_string(seq)},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"model", request.value("model", "claude-sonnet-5-5")},
                     {"content", content},
                     {"stop_reason", "end_turn"},
                     {"stop_sequence", nullptr},
                     {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}
                    .dump();
    } else {
      payload = "{}";
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(payload.size()) +
                       "\r\nrequest-id: req_mock_" + std::to_string(seq) + "\r\n\r\n";
    if (!write_all(fd, head + payload)) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mock_model_api <port file> <rules file> <request log>\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  g_rules_path = argv[2];
  g_log_path = argv[3];
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(server, 64) != 0) {
    std::perror("mock_model_api: bind");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port_file = argv[1];
  { std::ofstream(port_file + ".tmp") << ntohs(addr.sin_port); }
  std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  for (;;) {
    int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve, fd).detach();
  }
}
