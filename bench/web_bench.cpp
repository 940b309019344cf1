// The web server under load from wrk on loopback: requests per second and
// latency of the caller description (GET /api/auth/me: caller resolution,
// a configuration copy and a JSON reply) and of the main page (a constant
// sent without copying), with a session cookie and access control on, and
// the same while 200 idle connections are held open. The server runs in
// this process on the port the system chose.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/auth_secret.hpp"
#include "control/controller.hpp"
#include "support/http_client.hpp"
#include "support/test_util.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"

namespace {

using namespace quorvel;

void load(std::uint16_t port, const std::string& path, const std::string& cookie, const char* what) {
  const std::string out = test::run(fmt::format(
      "wrk -t 2 -c 32 -d 5s --latency -H 'Cookie: quorvel_session={}' http://127.0.0.1:{}{} 2>&1", cookie, port,
      path));
  std::string requests = "?", p50 = "?", p99 = "?";
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t eol = out.find('\n', at);
    const std::string line = out.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    at = eol == std::string::npos ? out.size() : eol + 1;
    const auto field = [&](const char* head, std::string& into) {
      if (const std::size_t p = line.find(head); p != std::string::npos) {
        into = line.substr(p + std::string(head).size());
        while (!into.empty() && into.front() == ' ') into.erase(0, 1);
      }
    };
    field("Requests/sec:", requests);
    field("50%", p50);
    field("99%", p99);
  }
  std::printf("%-44s %10s req/s   p50 %8s   p99 %8s\n", what, requests.c_str(), p50.c_str(), p99.c_str());
}

}  // namespace

int main() {
  test::TempDir dir;
  config::Config d;
  d.web.enabled = false;
  d.tcp.enabled = false;
  d.auth.enabled = true;
  d.auth.users.push_back(config::UserRec{"alice", auth::hash_password("alice-password"), "viewer", false});
  auto controller = controller::Controller::make(d, dir / "quorvel.json");
  auto server = web::Server::start(controller, "127.0.0.1", 0, web::routes());
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().full().c_str());
    return 1;
  }
  const std::uint16_t port = (*server)->port();
  auto login = controller->access().login(controller->config().auth, "alice", "alice-password", "127.0.0.1");
  const std::string cookie = std::get<auth::Login>(login).session_id;

  std::printf("wrk, 2 threads, 32 connections, 5 s each, loopback\n");
  load(port, "/api/auth/me", cookie, "GET /api/auth/me (session)");
  load(port, "/", cookie, "GET / (constant page)");
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(test::connect_loopback(port));
  load(port, "/api/auth/me", cookie, "GET /api/auth/me beside 200 idle connections");
  for (int fd : idle) ::close(fd);
  controller->stop_all(audit::Actor::system("shutdown"));
  return 0;
}
