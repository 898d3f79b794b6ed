// An in-process gateway for the gateway client's tests: a real gRPC server
// on loopback that records every token exchange and every session message,
// with scriptable answers.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentgw/v1/agent.grpc.pb.h"

namespace hv::fakegw {

using agentgw::v1::AgentToServer;
using agentgw::v1::ServerToAgent;
using SessionStream = grpc::ServerReaderWriter<ServerToAgent, AgentToServer>;

inline std::string Metadata(const grpc::ServerContext& ctx, const std::string& key) {
  auto it = ctx.client_metadata().find(key);
  if (it == ctx.client_metadata().end()) return "";
  return std::string(it->second.data(), it->second.size());
}

class FakeGateway final : public agentgw::v1::AgentGateway::Service {
 public:
  struct Exchange {
    agentgw::v1::ExchangeTokenRequest req;
    std::string authorization;
  };
  struct SessionRecord {
    std::string authorization;
    std::vector<AgentToServer> received;
    bool ended = false;
  };
  // Answers a token exchange; the default mints "jwt-<n>" valid for an hour.
  std::function<grpc::Status(int n, agentgw::v1::ExchangeTokenResponse*)> on_exchange;
  // Runs session number `index` (from 0); the default reads until the
  // client goes. Use Read() to record what arrives.
  std::function<grpc::Status(int index, grpc::ServerContext*, SessionStream*)> on_session;

  ~FakeGateway() override { Stop(); }

  void Start(std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials()) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", creds, &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  void Stop() {
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
      server_->Wait();
      server_.reset();
    }
  }
  int port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Reads one message of session `index` into its record.
  bool Read(int index, SessionStream* stream) {
    AgentToServer m;
    if (!stream->Read(&m)) return false;
    std::lock_guard lock(mu_);
    sessions_[index].received.push_back(std::move(m));
    cv_.notify_all();
    return true;
  }
  // Reads until `n` messages of the session are recorded (false: it ended).
  bool ReadUntil(int index, size_t n, SessionStream* stream) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (sessions_[index].received.size() >= n) return true;
      }
      if (!Read(index, stream)) return false;
    }
  }

  // Waits until `pred` holds (checked under the lock at every change), at
  // most a minute: a ceiling against hangs, not a timing.
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), pred);
  }
  void Notify() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  std::vector<Exchange> Exchanges() {
    std::lock_guard lock(mu_);
    return exchanges_;
  }
  std::vector<SessionRecord> Sessions() {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  // For WaitFor predicates (the lock is held there).
  const std::vector<Exchange>& exchanges_locked() const { return exchanges_; }
  const std::vector<SessionRecord>& sessions_locked() const { return sessions_; }

  grpc::Status ExchangeToken(grpc::ServerContext* ctx, const agentgw::v1::ExchangeTokenRequest* req,
                             agentgw::v1::ExchangeTokenResponse* resp) override {
    int n;
    {
      std::lock_guard lock(mu_);
      exchanges_.push_back({*req, Metadata(*ctx, "authorization")});
      n = static_cast<int>(exchanges_.size());
      cv_.notify_all();
    }
    if (on_exchange) return on_exchange(n, resp);
    resp->set_access_jwt("jwt-" + std::to_string(n));
    auto now = std::chrono::system_clock::now();
    resp->mutable_expires_at()->set_seconds(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 3600);
    return grpc::Status::OK;
  }

  grpc::Status Session(grpc::ServerContext* ctx, SessionStream* stream) override {
    int index;
    {
      std::lock_guard lock(mu_);
      index = static_cast<int>(sessions_.size());
      sessions_.push_back({Metadata(*ctx, "authorization"), {}, false});
      cv_.notify_all();
    }
    grpc::Status st = grpc::Status::OK;
    if (on_session) {
      st = on_session(index, ctx, stream);
    } else {
      while (Read(index, stream)) {
      }
    }
    std::lock_guard lock(mu_);
    sessions_[index].ended = true;
    cv_.notify_all();
    return st;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Exchange> exchanges_;
  std::vector<SessionRecord> sessions_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace hv::fakegw
