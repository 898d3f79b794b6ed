#include "relay/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "agentgw/v1/agent.pb.h"
#include "core/utf8.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace hv::relay {
namespace {

using agentgw::v1::TunnelGrant;

TunnelGrant ProtoGrant(std::string pop, std::string host, std::string token,
                       std::vector<std::tuple<std::string, std::string, int, int>> ports) {
  TunnelGrant g;
  g.set_tunnel_id("t-1");
  g.set_pop_address(std::move(pop));
  g.set_public_host(std::move(host));
  g.set_tunnel_token(std::move(token));
  for (auto& [name, proto, pub, local] : ports) {
    auto* m = g.add_ports();
    m->set_name(name);
    m->set_proto(proto);
    m->set_public_port(pub);
    m->set_local_port(local);
  }
  return g;
}

Grant BaseGrant() {
  return Grant{.server_addr = "pop-fra1.relay.example",
               .server_port = 7000,
               .slug = "brave-otter-1234",
               .token = "tok",
               .protocol = "",
               .ports = {{.name = "game", .proto = "tcp", .remote_port = 25565, .local_port = 25565}}};
}

TEST(GrantFromProtoTest, ConvertsWithDefaultLocalPort) {
  TunnelGrant msg = ProtoGrant("[2001:db8::1]:7000", "brave-otter-1234.play.example", "tok",
                               {{"game", "", 31000, 0}, {"query", "udp", 31001, 25566}});
  auto g = GrantFromProto(&msg, DefaultLocalPorts());
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(g->server_addr, "2001:db8::1");
  EXPECT_EQ(g->server_port, 7000);
  EXPECT_EQ(g->slug, "brave-otter-1234");
  EXPECT_EQ(g->token, "tok");
  EXPECT_EQ(g->protocol, "");
  ASSERT_EQ(g->ports.size(), 2u);
  EXPECT_EQ(g->ports[0].name, "game");
  EXPECT_EQ(g->ports[0].proto, "tcp");
  EXPECT_EQ(g->ports[0].local_port, 25565);
  EXPECT_EQ(g->ports[0].remote_port, 31000);
  EXPECT_EQ(g->ports[1].proto, "udp");
  EXPECT_EQ(g->ports[1].local_port, 25566);
}

TEST(GrantFromProtoTest, Refusals) {
  struct Case {
    std::string pop, host, token;
    std::vector<std::tuple<std::string, std::string, int, int>> ports;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"pop.example",
       "a-b-1234.x",
       "t",
       {},
       R"(relay: TunnelGrant.pop_address "pop.example": address pop.example: missing port in address)"},
      {"pop.example:0", "a-b-1234.x", "t", {}, R"(relay: TunnelGrant.pop_address "pop.example:0": bad port)"},
      {"pop.example:65536",
       "a-b-1234.x",
       "t",
       {},
       R"(relay: TunnelGrant.pop_address "pop.example:65536": bad port)"},
      {"pop.example:", "a-b-1234.x", "t", {}, R"(relay: TunnelGrant.pop_address "pop.example:": bad port)"},
      {"a:b:7000",
       "a-b-1234.x",
       "t",
       {},
       R"(relay: TunnelGrant.pop_address "a:b:7000": address a:b:7000: too many colons in address)"},
      {"[::1:7000",
       "a-b-1234.x",
       "t",
       {},
       R"(relay: TunnelGrant.pop_address "[::1:7000": address [::1:7000: missing ']' in address)"},
      {"p:7000",
       "brave-otter-1234",
       "t",
       {},
       R"(relay: TunnelGrant.public_host "brave-otter-1234" carries no slug label)"},
      {"p:7000",
       ".play.example",
       "t",
       {},
       R"(relay: TunnelGrant.public_host ".play.example" carries no slug label)"},
      {"p:7000", "a-b-1234.x", "", {}, "relay: TunnelGrant carries no tunnel_token"},
      {"p:7000",
       "a-b-1234.x",
       "t",
       {{"rcon", "tcp", 1, 0}},
       R"(relay: port "rcon": no local port (grant says 0, recipe map has none))"},
      {"p:7000",
       "a-b-1234.x",
       "t",
       {{"game", "tcp", 1, -5}},
       R"(relay: port "game": no local port (grant says -5, recipe map has none))"},
      {"p:7000",
       "a-b-1234.x",
       "t",
       {{"game", "tcp", 1, 70000}},
       R"(relay: port "game": no local port (grant says 70000, recipe map has none))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pop + " " + c.host);
    TunnelGrant msg = ProtoGrant(c.pop, c.host, c.token, c.ports);
    auto g = GrantFromProto(&msg, DefaultLocalPorts());
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().message(), c.want);
  }
  EXPECT_EQ(GrantFromProto(nullptr, DefaultLocalPorts()).error().message(), "relay: nil TunnelGrant");
}

TEST(ValidateTest, FirstBrokenRuleWins) {
  struct Case {
    std::string name;
    std::function<void(Grant&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no addr", [](Grant& g) { g.server_addr = ""; },
       R"(relay: grant needs a server address (got "":7000))"},
      {"port 0", [](Grant& g) { g.server_port = 0; },
       R"(relay: grant needs a server address (got "pop-fra1.relay.example":0))"},
      {"capital slug", [](Grant& g) { g.slug = "Brave-otter-1234"; },
       R"(relay: slug "Brave-otter-1234" does not match the adjective-noun-4digit contract)"},
      {"three digits", [](Grant& g) { g.slug = "brave-otter-123"; },
       R"(relay: slug "brave-otter-123" does not match the adjective-noun-4digit contract)"},
      {"no token", [](Grant& g) { g.token = ""; }, "relay: grant carries no tunnel token"},
      {"template token", [](Grant& g) { g.token = "a{{ .Envs.SENTRY_DSN }}"; },
       R"(relay: tunnel token holds a template delimiter ("{{" or "}}"))"},
      {"template addr", [](Grant& g) { g.server_addr = "x}}"; },
       R"(relay: server address "x}}" holds a template delimiter ("{{" or "}}"))"},
      {"protocol", [](Grant& g) { g.protocol = "kcp"; }, R"(relay: unsupported transport protocol "kcp")"},
      {"no ports", [](Grant& g) { g.ports.clear(); }, "relay: grant carries no port mappings"},
      {"bad name", [](Grant& g) { g.ports[0].name = "Game"; },
       R"(relay: port name "Game" is not [a-z0-9_]+)"},
      {"TCP", [](Grant& g) { g.ports[0].proto = "TCP"; },
       R"(relay: port "game": proto must be tcp or udp, got "TCP")"},
      {"local 0", [](Grant& g) { g.ports[0].local_port = 0; }, R"(relay: port "game": bad local port 0)"},
      {"remote", [](Grant& g) { g.ports[0].remote_port = 65536; },
       R"(relay: port "game": bad remote port 65536)"},
      // The message names the port, as every other port check does, not
      // the proxy name made from it.
      {"dup named", [](Grant& g) { g.ports.push_back(g.ports[0]); }, R"(relay: duplicate proxy name "game")"},
      {"dup named after another",
       [](Grant& g) {
         g.ports.push_back({.name = "query", .proto = "udp", .remote_port = 0, .local_port = 25566});
         g.ports.push_back({.name = "query", .proto = "tcp", .remote_port = 1, .local_port = 25567});
       },
       R"(relay: duplicate proxy name "query")"},
      {"dup unnamed",
       [](Grant& g) {
         g.ports[0].name = "";
         g.ports.push_back(g.ports[0]);
       },
       R"(relay: duplicate proxy name "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Grant g = BaseGrant();
    c.edit(g);
    EXPECT_EQ(Validate(g).message(), c.want);
    EXPECT_EQ(GenerateConfig(g).error().message(), c.want);
  }
  EXPECT_TRUE(Validate(BaseGrant()).ok());
  Grant quic = BaseGrant();
  quic.protocol = "quic";
  EXPECT_TRUE(Validate(quic).ok());
}

TEST(GenerateConfigTest, ExactTextSortedByProxyName) {
  Grant g = BaseGrant();
  g.ports = {{.name = "query", .proto = "udp", .remote_port = 0, .local_port = 25566},
             {.name = "game", .proto = "tcp", .remote_port = 25565, .local_port = 25565}};
  auto text = GenerateConfig(g);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "# Generated by hv-agent; do not edit. Tunnel brave-otter-1234.\n"
            "serverAddr = \"pop-fra1.relay.example\"\n"
            "serverPort = 7000\n"
            "loginFailExit = false\n"
            "\n"
            "[metadatas]\n"
            "tunnel_token = \"tok\"\n"
            "\n"
            "[[proxies]]\n"
            "name = \"brave-otter-1234-game\"\n"
            "type = \"tcp\"\n"
            "localIP = \"127.0.0.1\"\n"
            "localPort = 25565\n"
            "remotePort = 25565\n"
            "\n"
            "[[proxies]]\n"
            "name = \"brave-otter-1234-query\"\n"
            "type = \"udp\"\n"
            "localIP = \"127.0.0.1\"\n"
            "localPort = 25566\n"
            "remotePort = 0\n");
  g.protocol = "quic";
  EXPECT_NE(GenerateConfig(g)->find("loginFailExit = false\ntransport.protocol = \"quic\"\n\n[metadatas]"),
            std::string::npos);
  g.protocol = "tcp";
  EXPECT_EQ(GenerateConfig(g)->find("transport.protocol"), std::string::npos);
}

TEST(TomlStringTest, Escapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\nc", R"("a\"b\nc")"},
      {"tab\tcr\rbs\\", R"("tab\tcr\rbs\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001F")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"del\x7f", R"("del\u007F")"},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(TomlString(in), want);
  }
}

// Python's TOML reader parses each awkward grant's configuration back to
// exactly the grant's values.
TEST(GenerateConfigTest, TomllibReadsItBack) {
  std::vector<Grant> grants;
  auto add = [&](std::function<void(Grant&)> edit) {
    Grant g = BaseGrant();
    edit(g);
    grants.push_back(g);
  };
  add([](Grant&) {});
  add([](Grant& g) { g.token = "quote\" back\\slash \\u0041 'single' \"\"\" end"; });
  add([](Grant& g) { g.token = "ctl\x01\x02\x1f\x7f\t\r\n\b\f\x0b end"; });
  add([](Grant& g) {
    g.server_addr =
        "b\xc3\xbc"
        "cher.\xe4\xbe\x8b\xe5\xad\x90.example";
  });
  add([](Grant& g) { g.token = "emoji \xf0\x9f\x98\x80 and invalid \xff\xfe bytes"; });
  add([](Grant& g) {
    g.server_addr = "2001:db8::1";
    g.protocol = "quic";
  });
  add([](Grant& g) {
    g.ports.clear();
    for (int i = 0; i < 40; ++i) {
      g.ports.push_back({.name = "p" + std::to_string(i),
                         .proto = i % 2 ? "udp" : "tcp",
                         .remote_port = 30000 + i,
                         .local_port = 20000 + i});
    }
    g.ports.push_back({.name = "", .proto = "udp", .remote_port = 0, .local_port = 65535});
  });
  testing::TempDir dir;
  for (size_t i = 0; i < grants.size(); ++i) {
    const Grant& g = grants[i];
    SCOPED_TRACE(i);
    auto text = GenerateConfig(g);
    ASSERT_TRUE(text.ok()) << text.error().message();
    const auto path = dir / ("c" + std::to_string(i) + ".toml");
    testing::PutFile(path, *text);
    auto r = testing::Run({HV_PYTHON3, "-c",
                           "import json,sys,tomllib\n"
                           "print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))",
                           path.string()});
    ASSERT_EQ(r.status, 0) << r.err << *text;
    auto doc = nlohmann::json::parse(r.out);
    auto valid = [](const std::string& s) {
      std::string out;
      std::string_view v(s);
      while (!v.empty()) {
        auto [rune, n] = DecodeRune(v);
        if (rune == kReplacementChar && n == 1) {
          out += "\xef\xbf\xbd";
        } else {
          out.append(v.substr(0, n));
        }
        v.remove_prefix(n);
      }
      return out;
    };
    EXPECT_EQ(doc["serverAddr"], valid(g.server_addr));
    EXPECT_EQ(doc["serverPort"], g.server_port);
    EXPECT_EQ(doc["loginFailExit"], false);
    EXPECT_EQ(doc["metadatas"]["tunnel_token"], valid(g.token));
    EXPECT_EQ(doc.contains("transport"), g.protocol == "quic");
    if (g.protocol == "quic") {
      EXPECT_EQ(doc["transport"]["protocol"], "quic");
    }
    std::vector<PortMapping> sorted = g.ports;
    std::sort(sorted.begin(), sorted.end(),
              [&](const auto& a, const auto& b) { return ProxyName(g, a) < ProxyName(g, b); });
    ASSERT_EQ(doc["proxies"].size(), sorted.size());
    for (size_t k = 0; k < sorted.size(); ++k) {
      const auto& p = doc["proxies"][k];
      EXPECT_EQ(p["name"], ProxyName(g, sorted[k]));
      EXPECT_EQ(p["type"], sorted[k].proto);
      EXPECT_EQ(p["localIP"], "127.0.0.1");
      EXPECT_EQ(p["localPort"], sorted[k].local_port);
      EXPECT_EQ(p["remotePort"], sorted[k].remote_port);
    }
  }
}

}  // namespace
}  // namespace hv::relay
