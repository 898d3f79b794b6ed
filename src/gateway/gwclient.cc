#include "gateway/gwclient.h"

#include <fmt/format.h>
#include <openssl/x509.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/cleanup.h"
#include "core/format.h"
#include "core/utf8.h"
#include "gateway/internal/reconnect.h"
#include "platform/root_certificates.h"

namespace hv::gateway {

using agentgw::v1::AgentToServer;
using agentgw::v1::ServerToAgent;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kDefaultHeartbeat = 30s;
constexpr std::chrono::seconds kDefaultBackoffBase = 1s;
constexpr std::chrono::minutes kDefaultBackoffCap = 5min;

const Error& ErrDeviceRevoked() {
  static const Error kRevoked("gwclient: device revoked");
  return kRevoked;
}

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return fmt::format("Code({})", static_cast<int>(code));
  }
}

std::string StatusText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()), status.error_message());
}

// StatusError carries the code along with the text, so Run can recognise UNAUTHENTICATED without
// parsing a message.
Error FromStatus(const grpc::Status& status) { return Error::Make<StatusError>(status); }

std::chrono::system_clock::time_point FromTimestamp(const google::protobuf::Timestamp& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.seconds()) +
                                                                      std::chrono::nanoseconds(ts.nanos())));
}

void ToTimestamp(std::chrono::system_clock::time_point t, google::protobuf::Timestamp* ts) {
  // Timestamp wants nanos from 0 to 999,999,999 even before the epoch, while C++ division rounds
  // towards zero. For -1.5 s the division gives secs -1 and rem -500,000,000; the correction turns
  // that into -2 s plus 500,000,000 ns.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  ts->set_seconds(secs);
  ts->set_nanos(static_cast<int32_t>(rem));
}

RunHooks WithRealHooks(RunHooks h) {
  if (!h.now) h.now = [] { return std::chrono::system_clock::now(); };
  if (!h.mono_now) h.mono_now = [] { return std::chrono::steady_clock::now(); };
  if (!h.sleep) h.sleep = [](const Context& ctx, std::chrono::nanoseconds d) { return ctx.SleepFor(d); };
  if (!h.random) {
    // Generator and mutex sit behind shared pointers so that copies of the hook draw from one
    // sequence, and the lock lets several threads call it.
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    auto mu = std::make_shared<std::mutex>();
    h.random = [gen, mu] {
      std::lock_guard lock(*mu);
      return std::uniform_real_distribution<double>(0.0, 1.0)(*gen);
    };
  }
  return h;
}

}  // namespace

StatusError::StatusError(const grpc::Status& status)
    : ErrorBase(StatusText(status)), code_(status.error_code()) {}

std::string DefaultOsVersion() {
#if defined(_WIN32)
  return "windows/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#else
  return "linux/amd64";
#endif
}

// Doubles base once per attempt until cap is reached, then scales by 0.75 to 1.25 for r from 0 to
// 1. With base 1 s, cap 5 min and attempt 3 the delay is 8 s, spread over 6 s to 10 s. At attempt
// 9 the doubling reaches 512 s and is cut to 300 s; the jitter comes afterwards, so the result can
// exceed cap, up to 375 s here.
std::chrono::nanoseconds JitteredBackoff(std::chrono::nanoseconds base, std::chrono::nanoseconds cap,
                                         int attempt, double r) {
  std::chrono::nanoseconds d = base;
  for (int i = 0; i < attempt && d < cap; ++i) d *= 2;
  if (d > cap) d = cap;
  return std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(d.count()) * (1 + (r - 0.5) * 0.5)));
}

void MakeValidUtf8(google::protobuf::Message& msg) {
  const auto* refl = msg.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  refl->ListFields(msg, &fields);
  for (const auto* f : fields) {
    if (f->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
      // Read by reference: nearly every string is valid and stays as it is.
      std::string scratch;
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); ++i) {
          const std::string& s = refl->GetRepeatedStringReference(msg, f, i, &scratch);
          if (!ValidUtf8(s)) refl->SetRepeatedString(&msg, f, i, ToValidUtf8(s));
        }
      } else {
        const std::string& s = refl->GetStringReference(msg, f, &scratch);
        if (!ValidUtf8(s)) refl->SetString(&msg, f, ToValidUtf8(s));
      }
    } else if (f->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); ++i)
          MakeValidUtf8(*refl->MutableRepeatedMessage(&msg, f, i));
      } else {
        MakeValidUtf8(*refl->MutableMessage(&msg, f));
      }
    }
  }
}

void MakeValidUtf8(agentgw::v1::LogBatch& batch) {
  auto mend = [](std::string* s) {
    if (!ValidUtf8(*s)) *s = ToValidUtf8(*s);
  };
  mend(batch.mutable_server_id());
  for (agentgw::v1::LogLine& line : *batch.mutable_lines()) {
    mend(line.mutable_line());
    mend(line.mutable_level());
  }
}

namespace internal {

std::shared_ptr<grpc::ChannelCredentials> TlsCredentials(const std::string& roots_pem) {
  // gRPC negotiates TLS 1.2 at least and checks the certificate against the
  // host name of the dialled address.
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = roots_pem;
  return grpc::SslCredentials(opts);
}

std::string SystemRoots() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  const bool named = env != nullptr && *env != '\0';
  // Windows keeps its roots in its certificate store, which gRPC does not
  // read; a file named in the environment still comes first.
  if (!named) {
    if (std::string store = platform::SystemRootCertificates(); !store.empty()) return store;
  }
  std::string path = named ? env : X509_get_default_cert_file();
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace internal

void PrepareGrpcRuntime() {
  static constexpr char kBackupPoll[] = "GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS";
  if (std::getenv(kBackupPoll) != nullptr) return;
#if defined(_WIN32)
  (void)_putenv_s(kBackupPoll, "0");
#else
  (void)::setenv(kBackupPoll, "0", 0);
#endif
}

// Checks the required fields, fills in defaults and sets up the channel. gRPC connects lazily, so
// success here does not mean that the gateway is reachable or accepts the credentials.
Result<std::unique_ptr<Client>> Client::New(Config cfg) {
  if (cfg.addr.empty()) return Error("gwclient: Addr is required");
  if (cfg.device_id.empty() || cfg.refresh_token.empty()) {
    return Error("gwclient: DeviceID and RefreshToken are required");
  }
  if (cfg.agent_version.empty()) return Error("gwclient: AgentVersion is required (Hello contract)");
  if (cfg.heartbeat_interval <= 0ns) cfg.heartbeat_interval = kDefaultHeartbeat;
  if (cfg.backoff_base <= 0ns) cfg.backoff_base = kDefaultBackoffBase;
  if (cfg.backoff_cap <= 0ns) cfg.backoff_cap = kDefaultBackoffCap;
  if (!cfg.logger) cfg.logger = log::DefaultLogger();
  cfg.hooks = WithRealHooks(std::move(cfg.hooks));

  std::unique_ptr<Client> c(new Client(std::move(cfg)));
  // Explicit dial credentials win over the insecure flag; TLS with the system roots applies when
  // neither is set.
  std::shared_ptr<grpc::ChannelCredentials> creds = c->cfg_.dial_credentials;
  if (!creds) {
    if (c->cfg_.insecure) {
      c->log_.Warn(
          "gwclient: INSECURE DIAL ENABLED (no TLS). This is a development-only path for local gateway smoke "
          "tests; never use it against a real gateway.");
      creds = grpc::InsecureChannelCredentials();
    } else {
      creds = internal::TlsCredentials(internal::SystemRoots());
    }
  }
  c->conn_ = grpc::CreateCustomChannel(c->cfg_.addr, creds, grpc::ChannelArguments());
  if (!c->conn_) return Error("gwclient: dial " + c->cfg_.addr + ": channel could not be created");
  c->stub_ = agentgw::v1::AgentGateway::NewStub(c->conn_);
  return c;
}

// log_ is built from cfg_.logger, so cfg_ must be declared before log_ in the class, and New must
// have set a logger.
Client::Client(Config cfg) : cfg_(std::move(cfg)), log_(cfg_.logger->With({{"component", "gwclient"}})) {}

Client::~Client() = default;

// With stub_ gone, ExchangeUnder and RunSession return a "client closed" error. They read stub_
// without a lock, so call this once Run and other exchanges have returned.
void Client::Close() {
  stub_.reset();
  conn_.reset();
}

tokens::AccessToken Client::CachedToken() const { return tokens_.Get(); }

Result<tokens::AccessToken> Client::ExchangeToken(const Context& ctx) {
  if (Error e = ExchangeUnder(ctx, nullptr)) return e;
  return CachedToken();
}

Error Client::ExchangeUnder(const Context& ctx, const std::string* bearer) {
  if (!stub_) return Error("gwclient: exchange token: client closed");
  grpc::ClientContext call;
  auto deadline = std::chrono::system_clock::now() + kExchangeTimeout;
  if (auto left = ctx.Remaining()) {
    deadline = std::min(deadline, std::chrono::system_clock::now() +
                                      std::chrono::duration_cast<std::chrono::system_clock::duration>(*left));
  }
  call.set_deadline(deadline);
  if (bearer != nullptr) call.AddMetadata("authorization", *bearer);
  Context::Callback cancel = ctx.OnDone([&call] { call.TryCancel(); });

  agentgw::v1::ExchangeTokenRequest req;
  req.set_refresh_token(cfg_.refresh_token);
  req.set_device_id(cfg_.device_id);
  req.set_agent_version(cfg_.agent_version);
  MakeValidUtf8(req);
  agentgw::v1::ExchangeTokenResponse resp;
  grpc::Status status = stub_->ExchangeToken(&call, req, &resp);
  if (!status.ok()) return Wrap(FromStatus(status), "gwclient: exchange token: ");

  const auto received = cfg_.hooks.now();
  tokens::AccessToken tok;
  tok.jwt = resp.access_jwt();
  tok.expires_at = FromTimestamp(resp.expires_at());
  if (resp.has_server_time()) {
    tok.server_time_offset =
        std::chrono::duration_cast<std::chrono::nanoseconds>(FromTimestamp(resp.server_time()) - received);
  }
  tokens_.Store(tok, received, cfg_.hooks.random());
  log_.Info("access token minted",
            {{"expires_at", FormatRfc3339MillisLocal(tok.expires_at)},
             {"clock_offset", std::chrono::round<std::chrono::seconds>(tok.server_time_offset)}});
  return {};
}

Result<std::string> Client::EnsureToken(const Context& ctx) {
  if (std::optional<std::string> jwt = tokens_.Usable(cfg_.hooks.now())) return *std::move(jwt);
  HV_ASSIGN_OR_RETURN(tokens::AccessToken tok, ExchangeToken(ctx));
  return tok.jwt;
}

Error Client::Run(const Context& ctx) {
  internal::Reconnect reconnect(cfg_.backoff_base, cfg_.backoff_cap);
  for (;;) {
    if (revoked_.load()) return ErrDeviceRevoked();
    if (ctx.done()) return ctx.err();
    internal::SessionEnd end;
    end.started = cfg_.hooks.mono_now();
    Error err = RunSession(ctx);
    if (ctx.done()) return ctx.err();
    if (revoked_.load()) return ErrDeviceRevoked();
    end.ended = cfg_.hooks.mono_now();
    const auto* status = err.As<StatusError>();
    end.unauthenticated = status != nullptr && status->code() == grpc::StatusCode::UNAUTHENTICATED;
    const internal::NextAttempt next = reconnect.AfterSession(end, cfg_.hooks.random());
    if (next.drop_token) tokens_.Drop();
    log_.Warn("gateway session ended; reconnecting",
              {{"err", err},
               {"attempt", next.attempt + 1},
               {"backoff", std::chrono::round<std::chrono::milliseconds>(next.backoff)}});
    if (Error e = cfg_.hooks.sleep(ctx, next.backoff)) return e;
  }
}

// Covers one session from token to final status. Even a normal end of stream comes back as an
// error, which gives Run a reason to log before it reconnects.
Error Client::RunSession(const Context& ctx) {
  if (!stub_) return Error("gwclient: open session: client closed");
  HV_ASSIGN_OR_RETURN(std::string jwt, EnsureToken(ctx));
  auto [sctx, scancel] = ctx.WithCancel();
  Cleanup cancel_on_exit([cancel = scancel] { cancel(); });
  const std::string bearer = "Bearer " + jwt;

  // The call context is declared before cancel_call and stream because both refer to it and must
  // be destroyed first.
  grpc::ClientContext call;
  call.AddMetadata("authorization", bearer);
  Context::Callback cancel_call = sctx.OnDone([&call] { call.TryCancel(); });
  std::unique_ptr<grpc::ClientReaderWriter<AgentToServer, ServerToAgent>> stream = stub_->Session(&call);
  if (!stream) return Error("gwclient: open session: no stream");

  uint64_t seq = 1;
  AgentToServer hello;
  hello.set_seq(seq);
  auto* h = hello.mutable_hello();
  h->set_device_id(cfg_.device_id);
  h->set_agent_version(cfg_.agent_version);
  h->set_os_version(cfg_.os_version);
  h->set_hostname(cfg_.hostname);
  for (const auto& cap : cfg_.capabilities) h->add_capabilities(cap);
  MakeValidUtf8(hello);
  // A false Write says only that the stream is broken; Finish supplies the reason.
  if (!stream->Write(hello)) return Wrap(FromStatus(stream->Finish()), "gwclient: send hello: ");
  log_.Info("session open", {{"addr", cfg_.addr}});

  // Which task ended first, and the sender's failure (its error prefix).
  std::mutex mu;
  std::condition_variable cv;
  enum class First { kNone, kReceiver, kSender } first = First::kNone;
  std::string send_failure;
  auto finish = [&](First who) {
    std::lock_guard lock(mu);
    if (first == First::kNone) first = who;
    cv.notify_all();
  };

  // The receiver collects the call's status as soon as its reads end, before
  // anything cancels the call, so the gateway's own status is what it sees.
  grpc::Status status;
  std::jthread receiver([&] {
    ServerToAgent msg;
    while (stream->Read(&msg)) {
      Dispatch(msg);
      msg.Clear();
    }
    status = stream->Finish();
    finish(First::kReceiver);
  });
  std::jthread sender([&, sctx = sctx] {
    std::string failure = SendLoop(sctx, *stream, seq, bearer);
    {
      // Stored before finish runs, so the waiting thread finds the failure text once it sees
      // kSender.
      std::lock_guard lock(mu);
      send_failure = std::move(failure);
    }
    finish(First::kSender);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first != First::kNone; });
  }
  // A failed send means the call is over: the receiver ends on its own and
  // reads the real status. Otherwise cancelling the call ends the other task.
  if (first == First::kSender && !send_failure.empty()) receiver.join();
  // Wakes the sender from PopUntil and, through cancel_call, ends a blocked Read in the receiver.
  scancel();
  if (receiver.joinable()) receiver.join();
  sender.join();
  // Both threads have been joined by now, so status and send_failure can be read without the lock.
  if (first == First::kReceiver) {
    if (status.ok()) return Error("gwclient: session ended by the gateway (end of stream)");
    return FromStatus(status);
  }
  if (!send_failure.empty()) return Wrap(FromStatus(status), send_failure);
  // The sender stopped without a failure text, which means sctx was cancelled through its parent
  // ctx.
  return ctx.err() ? ctx.err() : Error("gwclient: session ended");
}

std::string Client::SendLoop(const Context& sctx,
                             grpc::ClientReaderWriter<AgentToServer, ServerToAgent>& stream, uint64_t& seq,
                             const std::string& bearer) {
  const auto& mono_now = cfg_.hooks.mono_now;
  auto next_beat = mono_now() + cfg_.heartbeat_interval;
  for (;;) {
    if (sctx.done()) return "";
    // A due heartbeat goes out before the next queued message: a queue that
    // never empties (a server flooding its console) must not starve it, nor
    // the token refresh that follows it.
    const auto now = mono_now();
    if (now >= next_beat) {
      next_beat = now + cfg_.heartbeat_interval;
      if (!SendHeartbeat(sctx, stream, seq, bearer)) return "gwclient: send heartbeat: ";
      continue;
    }
    // The wait runs on the real clock for as long as the heartbeat clock
    // says is left.
    const auto left = next_beat - now;
    std::optional<AgentToServer> msg = reports_.PopUntil(
        sctx, std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    if (!msg) continue;
    if (sctx.done()) {
      LogEviction(reports_.PutBack(std::move(*msg)));
      return "";
    }
    msg->set_seq(seq + 1);
    if (!stream.Write(*msg)) {
      LogEviction(reports_.PutBack(std::move(*msg)));
      return "gwclient: send report: ";
    }
    ++seq;
    log_.Debug("queued session message sent", {{"seq", seq}});
  }
}

bool Client::SendHeartbeat(const Context& sctx,
                           grpc::ClientReaderWriter<AgentToServer, ServerToAgent>& stream, uint64_t& seq,
                           const std::string& bearer) {
  AgentToServer beat;
  beat.set_seq(seq + 1);
  ToTimestamp(cfg_.hooks.now(), beat.mutable_heartbeat()->mutable_sent_at());
  if (!stream.Write(beat)) return false;
  ++seq;
  log_.Debug("heartbeat sent", {{"seq", seq}});
  if (tokens_.RefreshDue(cfg_.hooks.now())) {
    if (Error e = ExchangeUnder(sctx, &bearer)) log_.Warn("proactive token refresh failed", {{"err", e}});
  }
  return true;
}

// Called on the receiver thread, so a slow handler delays the next Read. Handlers left unset are
// skipped.
void Client::Dispatch(const ServerToAgent& msg) {
  const Handler& h = cfg_.handler;
  switch (msg.msg_case()) {
    case ServerToAgent::kCommand:
      if (h.on_command) h.on_command(msg.command());
      return;
    case ServerToAgent::kTunnel:
      if (h.on_tunnel_grant) h.on_tunnel_grant(msg.tunnel());
      return;
    case ServerToAgent::kUpdate:
      if (h.on_agent_update) h.on_agent_update(msg.update());
      return;
    case ServerToAgent::kLimits:
      if (h.on_limit_notice) h.on_limit_notice(msg.limits());
      return;
    case ServerToAgent::kRevoked:
      log_.Warn("device revoked by gateway", {{"reason", msg.revoked().reason()}});
      // The handler runs before revoked_ is set. The flag does not end the session itself; Run
      // acts on it when RunSession returns.
      if (h.on_revoked) h.on_revoked(msg.revoked());
      std::call_once(revoked_once_, [this] { revoked_.store(true); });
      return;
    default:
      log_.Debug("server message ignored (unknown arm)", {{"seq", msg.seq()}});
      return;
  }
}

// Takes the kind of message a queue insertion pushed out, if there was one. A lost command result
// is a warning, while state reports and log batches are logged at debug level.
void Client::LogEviction(std::optional<MessageKind> evicted) {
  if (!evicted) return;
  switch (*evicted) {
    case MessageKind::kResult:
      log_.Warn("command result dropped (outbound buffer full of results)");
      return;
    case MessageKind::kStateReport:
      log_.Debug("state report dropped (outbound buffer full)");
      return;
    case MessageKind::kLogBatch:
      log_.Debug("log batch dropped (outbound buffer full)");
      return;
    case MessageKind::kOther:
      return;
  }
}

// Queues the report for SendLoop and returns without a delivery result. Text is repaired here
// because SendLoop writes queued messages without checking them again.
void Client::ReportServerState(agentgw::v1::ServerStateReport report) {
  AgentToServer msg;
  *msg.mutable_status() = std::move(report);
  MakeValidUtf8(msg);
  LogEviction(reports_.PushEvicting(std::move(msg)));
}

void Client::SendResult(agentgw::v1::CommandResult result) {
  AgentToServer msg;
  *msg.mutable_result() = std::move(result);
  MakeValidUtf8(msg);
  LogEviction(reports_.PushEvicting(std::move(msg)));
}

void Client::SendLogBatch(agentgw::v1::LogBatch batch) {
  MakeValidUtf8(batch);
  AgentToServer msg;
  *msg.mutable_logs() = std::move(batch);
  const std::string server_id = msg.logs().server_id();
  const int lines = msg.logs().lines_size();
  if (!reports_.TryPush(std::move(msg))) {
    log_.Debug("log batch dropped (outbound buffer full)", {{"server_id", server_id}, {"lines", lines}});
  }
}

}  // namespace hv::gateway
