// The web tests' shared pieces: a controller on a document of the test's
// making, a server of chosen routes for it on 127.0.0.1 (port chosen by the
// system), accounts, sign-in through the registry, and calls.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/auth_secret.hpp"
#include "control/controller.hpp"
#include "support/http_client.hpp"
#include "support/test_util.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"

namespace quorvel::test {

class WebTest : public ::testing::Test {
 protected:
  // A document without channels to run; access control as asked.
  static config::Config document(bool auth_enabled) {
    config::Config d;
    d.web.enabled = false;
    d.tcp.enabled = false;
    d.auth.enabled = auth_enabled;
    return d;
  }

  // A user with `password` in `d`.
  static void add_user(config::Config& d, const std::string& name, const std::string& password,
                       const std::string& role, bool must_change = false) {
    d.auth.users.push_back(config::UserRec{name, auth::hash_password(password), role, must_change});
  }

  // Makes the controller (with `made`) and serves `routes` for it.
  void serve(config::Config d, web::Routes routes = web::routes(), web::Options options = {},
             controller::Options made = {}) {
    controller_ = controller::Controller::make(std::move(d), dir_ / "quorvel.json", std::move(made));
    auto server = web::Server::start(controller_, "127.0.0.1", 0, std::move(routes), std::move(options));
    ASSERT_TRUE(server) << server.error().full();
    server_ = std::move(*server);
    port_ = server_->port();
  }

  void TearDown() override {
    server_.reset();
    if (controller_) controller_->stop_all(audit::Actor::system("shutdown"));
  }

  // A session of the user, opened in the registry: the Cookie header line.
  std::string session_of(const std::string& name, const std::string& password) {
    auto login = controller_->access().login(controller_->config().auth, name, password, "127.0.0.1");
    EXPECT_TRUE(std::holds_alternative<auth::Login>(login)) << name;
    if (!std::holds_alternative<auth::Login>(login)) return "Cookie: none=1";
    return "Cookie: quorvel_session=" + std::get<auth::Login>(login).session_id;
  }

  HttpReply call(std::string_view method, std::string_view target, const std::vector<std::string>& headers = {},
                 std::string_view body = {}) {
    return http(port_, method, target, headers, body);
  }

  TempDir dir_;
  std::shared_ptr<controller::Controller> controller_;
  std::unique_ptr<web::Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvel::test
