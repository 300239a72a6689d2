#pragma once
// grpc++ (Debian's, a peer for comparison only) with its callback API on both sides, serving the
// interop Echo service (interop/grpc/echo.proto) on 127.0.0.1: the callback server, a channel and
// stub to it, and the callback client's unary calls, for the benchmarks that set our gRPC and
// what runs on it beside grpc++.
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "echo.grpc.pb.h"

namespace parlanx::bench {

// The callback (reactor) server: no thread per call, reads and writes chained from completions.
class EchoCallback final : public parlanx::test::Echo::CallbackService {
  ::grpc::ServerUnaryReactor* Unary(::grpc::CallbackServerContext* ctx,
                                    const parlanx::test::Msg* req,
                                    parlanx::test::Msg* res) override {
    *res = *req;
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(::grpc::Status::OK);
    return reactor;
  }
  ::grpc::ServerBidiReactor<parlanx::test::Msg, parlanx::test::Msg>* Bidi(
      ::grpc::CallbackServerContext*) override {
    class Echoer : public ::grpc::ServerBidiReactor<parlanx::test::Msg, parlanx::test::Msg> {
     public:
      Echoer() { StartRead(&msg_); }
      void OnReadDone(bool ok) override {
        if (!ok) {
          Finish(::grpc::Status::OK);
          return;
        }
        StartWrite(&msg_, ::grpc::WriteOptions().set_buffer_hint());
      }
      void OnWriteDone(bool ok) override {
        if (!ok) {
          Finish(::grpc::Status::OK);
          return;
        }
        StartRead(&msg_);
      }
      void OnDone() override { delete this; }

     private:
      parlanx::test::Msg msg_;
    };
    return new Echoer;
  }
};

/// GrpcppEcho: the callback server on a port the OS picks, in clear text or, given a
/// certificate and key (PEM), over TLS for "localhost"; and a client stub on one channel to it.
struct GrpcppEcho {
  explicit GrpcppEcho(const std::optional<std::pair<std::string, std::string>>& identity) {
    // Debian builds Abseil with its debugging checks, which look for lock-order cycles on every
    // mutex grpc++ takes: a debugging aid, off as a production build has it.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    ::grpc::ServerBuilder builder;
    int port = 0;
    std::shared_ptr<::grpc::ServerCredentials> server_creds = ::grpc::InsecureServerCredentials();
    std::shared_ptr<::grpc::ChannelCredentials> channel_creds =
        ::grpc::InsecureChannelCredentials();
    ::grpc::ChannelArguments args;
    if (identity) {
      ::grpc::SslServerCredentialsOptions so;
      so.pem_key_cert_pairs.push_back({identity->second, identity->first});
      server_creds = ::grpc::SslServerCredentials(so);
      ::grpc::SslCredentialsOptions co;
      co.pem_root_certs = identity->first;
      channel_creds = ::grpc::SslCredentials(co);
      args.SetSslTargetNameOverride("localhost");
    }
    builder.AddListeningPort("127.0.0.1:0", server_creds, &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    stub = parlanx::test::Echo::NewStub(
        ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), channel_creds, args));
  }
  ~GrpcppEcho() { server->Shutdown(); }
  GrpcppEcho(const GrpcppEcho&) = delete;
  GrpcppEcho& operator=(const GrpcppEcho&) = delete;

  EchoCallback service;
  std::unique_ptr<::grpc::Server> server;
  std::unique_ptr<parlanx::test::Echo::Stub> stub;
};

// The callback client's unary calls: `inflight` at a time, each completion starting the next.
inline int unary_callback_calls(parlanx::test::Echo::Stub& stub, const parlanx::test::Msg& msg,
                                int total, int inflight) {
  struct Call {
    ::grpc::ClientContext ctx;
    parlanx::test::Msg res;
  };
  std::atomic<int> issued{0}, finished{0}, ok{0};
  std::promise<void> all;
  std::function<void()> start = [&] {
    if (issued.fetch_add(1) >= total) return;
    auto* c = new Call;
    stub.async()->Unary(&c->ctx, &msg, &c->res, [&, c](::grpc::Status st) {
      if (st.ok()) ok.fetch_add(1, std::memory_order_relaxed);
      delete c;
      if (finished.fetch_add(1) + 1 == total)
        all.set_value();
      else
        start();
    });
  };
  for (int k = 0; k < std::min(inflight, total); ++k) start();
  all.get_future().wait();
  return ok.load();
}

/// unary_callback_call: one callback unary call, waited for.
inline bool unary_callback_call(parlanx::test::Echo::Stub& stub, const parlanx::test::Msg& msg) {
  ::grpc::ClientContext ctx;
  parlanx::test::Msg res;
  std::promise<bool> done;
  stub.async()->Unary(&ctx, &msg, &res, [&](::grpc::Status st) { done.set_value(st.ok()); });
  return done.get_future().get();
}

}  // namespace parlanx::bench
