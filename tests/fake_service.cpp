#include "fake_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "portable.hpp"

namespace fake {
namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The same form as Request::line, so "GET board/projects" names both a route and a recorded
// request.
std::string key(const std::string& method, const std::string& target) { return method + " " + target; }

}  // namespace

// Names are stored lower-cased, so the name asked for is lowered too; for a repeated header, find
// returns one of its values.
std::string Request::header(const std::string& name) const {
  auto it = headers.find(lowered(name));
  return it == headers.end() ? "" : it->second;
}

bool Request::has_header(const std::string& name) const { return headers.count(lowered(name)) > 0; }

// A body that does not parse gives a discarded Json instead of an error.
Json Request::json() const {
  auto value = json_text::parse(body);
  return value ? *value : Json(Json::value_t::discarded);
}

Reply Reply::json(const Json& value, int status) {
  Reply reply;
  reply.status = status;
  reply.body = json_text::compact(value);
  return reply;
}

Reply Reply::raw(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

Reply Reply::empty(int status) { return raw(status, "", "text/plain"); }

Reply Reply::redirect(int status, std::string location) {
  Reply reply = empty(status);
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

Service::Service() : Service(0) {}

Service::Service(int fixed_port) : server_(std::make_unique<httplib::Server>()) {
  // Tests run as parallel processes; those on the one fixed port take turns.
  if (fixed_port != 0) {
    // flock blocks until any other process holding the same lock file closes it; the lock lasts
    // until the destructor closes port_lock_. If open fails, the service goes on without it.
    port_lock_ = ::open(("/tmp/veltrun-loopback-" + std::to_string(fixed_port) + ".lock").c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (port_lock_ >= 0) ::flock(port_lock_, LOCK_EX);
  }
  // At most one request per connection.
  server_->set_keep_alive_max_count(1);
  auto handle = [this](const httplib::Request& in, httplib::Response& out) {
    Request request;
    request.method = in.method;
    // target is preferred because it keeps the query; stripping 5 characters turns
    // "/api/board/projects?x=1" into "board/projects?x=1", while "/moved" keeps its slash, which
    // is how on_absolute routes match.
    std::string target = in.target.empty() ? in.path : in.target;
    request.target = target.starts_with("/api/") ? target.substr(5) : target;
    for (const auto& [name, value] : in.headers) request.headers.emplace(lowered(name), value);
    request.body = in.body;
    Reply reply = answer(request);
    out.status = reply.status;
    for (const auto& [name, value] : reply.headers) out.set_header(name, value);
    // An empty reply body sets no content, so its content_type is not sent.
    if (!reply.body.empty()) out.set_content(reply.body, reply.content_type.c_str());
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Patch(".*", handle);
  server_->Put(".*", handle);
  server_->Delete(".*", handle);
  if (fixed_port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", fixed_port)) {
    port_ = fixed_port;
  }
  // On a failed bind no thread starts; the destructor then stops the server and skips the join.
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  // The wait for is_running keeps a test's first request from racing the server's start.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Service::~Service() {
  // stop comes first because listen_after_bind returns only once stopped; the lock is closed last,
  // handing a fixed port to the next process.
  server_->stop();
  if (thread_.joinable()) thread_.join();
  if (port_lock_ >= 0) ::close(port_lock_);
}

std::string Service::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Service::base_url() const { return origin() + "/api"; }

void Service::on(const std::string& method, const std::string& target, Reply reply) {
  // The reply is copied into the handler, so every call returns the same copy.
  on(method, target, [reply](const Request&) { return reply; });
}

void Service::on(const std::string& method, const std::string& target, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[key(method, target)].push_back(std::move(handler));
}

void Service::on_absolute(const std::string& method, const std::string& path, Reply reply) {
  on(method, path, std::move(reply));
}

Reply Service::answer(const Request& request) {
  Handler handler;
  {
    // Each request is recorded before routing, unmatched ones included.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto it = routes_.find(key(request.method, request.target));
    if (it == routes_.end()) {
      // No route: a 404 whose message names the request line; served_ is not touched.
      return Reply::json(Json{{"message", "fake: no route for " + request.line()}}, 404);
    }
    std::size_t& served = served_[it->first];
    // With handlers A and B queued, calls get A, B, B, B. The handler is copied out and run after
    // the lock is released, so a handler may call requests() without deadlocking on the
    // non-recursive mutex.
    handler = it->second[std::min(served, it->second.size() - 1)];
    ++served;
  }
  return handler(request);
}

std::vector<Request> Service::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> Service::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& request : requests_) out.push_back(request.line());
  return out;
}

std::vector<std::string> Service::exchanges() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& request : requests_) out.push_back(request.exchange());
  return out;
}

void Service::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

Listener listen_on_loopback(int backlog) {
  // Port 0 in the address lets the kernel choose an ephemeral port, which getsockname reads back.
  Listener listener{::socket(AF_INET, SOCK_STREAM, 0), 0};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener.socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener.socket, backlog);
  ::getsockname(listener.socket, reinterpret_cast<sockaddr*>(&address), &length);
  listener.port = ntohs(address.sin_port);
  return listener;
}

NeverAccepting::NeverAccepting() {
  const Listener listener = listen_on_loopback(0);
  listener_ = listener.socket;
  port_ = listener.port;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  // Non-blocking, so each connect returns at once instead of waiting for a handshake that may
  // never finish.
  for (int i = 0; i < 3; ++i) {
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    portable::set_nonblocking(filler);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers_.push_back(filler);
  }
  // With a backlog of 0 one connection waiting to be accepted fills the
  // queue; the listener turns readable then.
  pollfd queued = {listener_, POLLIN, 0};
  ::poll(&queued, 1, 5000);
}

NeverAccepting::~NeverAccepting() {
  for (int filler : fillers_) ::close(filler);
  ::close(listener_);
}

std::string NeverAccepting::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

// Delegates to the handler form; SHUT_WR sends the end of stream after the bytes.
RawService::RawService(std::string response)
    : RawService([response = std::move(response)](int connection, const std::string&) {
        portable::send_without_signal(connection, response.data(), response.size());
        ::shutdown(connection, SHUT_WR);
      }) {}

RawService::RawService(RawHandler handler) : handler_(std::move(handler)) {
  const Listener listener = listen_on_loopback(8);
  listener_ = listener.socket;
  port_ = listener.port;
  thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd wanted = {listener_, POLLIN, 0};
      // The 20 ms poll time-out bounds how long the destructor's stopping_ takes to be seen before
      // the join.
      if (::poll(&wanted, 1, 20) <= 0) continue;
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      // Connections are served strictly one after another and each is closed after its handler
      // returns.
      serve_one(connection);
      ::close(connection);
    }
  });
}

RawService::~RawService() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::string RawService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

void RawService::serve_one(int connection) {
  // Read the request head and any body it announces, then answer.
  std::string request;
  char buffer[4096];
  // needed stays npos until the head's end is found; a head ending at offset 100 with
  // Content-Length 10 gives needed = 100 + 4 + 10 = 114.
  std::size_t needed = std::string::npos;
  while (request.size() < needed) {
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    // A peer that closes or fails first gets no answer and is not counted.
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
    const std::size_t head_end = request.find("\r\n\r\n");
    if (needed == std::string::npos && head_end != std::string::npos) {
      // Lowered so the header name matches in any case; 15 is the length of "content-length:", and
      // stoul skips the spaces after it.
      const std::string head = lowered(request.substr(0, head_end));
      const std::size_t at = head.find("content-length:");
      const std::size_t body = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
      needed = head_end + 4 + body;
    }
  }
  // Counted only once the whole request is read, before the handler runs.
  ++requests_;
  handler_(connection, request);
}

}  // namespace fake
