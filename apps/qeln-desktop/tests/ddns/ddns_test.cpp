// The dynamic-DNS update: its request, its result texts, the token kept out
// of every text and file, and the two commands.

#include <gtest/gtest.h>

#include <thread>

#include <fmt/core.h>

#include "ddns/duckdns.h"
#include "desktop_fixture.h"
#include "logs/desktop_log.h"
#include "net/network_settings.h"
#include "test_http_server.h"

namespace qeln::desktop {
namespace {

using test::DesktopHome;
using test::run_command;

// The characters are encoded differently: '-' stays, '/' becomes %2F and the blank becomes %20.
// The raw and the sent form therefore differ, and a test that looks for leaks has to search for
// both.
constexpr std::string_view kToken = "a7f3c2e1-token/with space";

TEST(DuckDns, UpdateUrlEncodesBothValuesAndAddsTheAddressOnlyWhenKnown) {
  // Blanks around the subdomain are trimmed, the slash ending the endpoint is not doubled, and
  // without an address the ip parameter is left out altogether.
  EXPECT_EQ(duckdns_update_url("https://dns.example/", " my-node ", "t", std::nullopt),
            "https://dns.example/update?domains=my-node&token=t");
  // Sent raw, the '&' in this token would start a new query parameter and the '%' would read as
  // the start of an escape.
  EXPECT_EQ(duckdns_update_url("https://dns.example", "n", "a&b=c d%", std::string("203.0.113.7")),
            "https://dns.example/update?domains=n&token=a%26b%3Dc%20d%25&ip=203.0.113.7");
  // Letters, digits and "-._~" pass unchanged and the rest is encoded byte by byte, so the
  // two-byte UTF-8 letter at the end gives two escapes, %C3%A9.
  EXPECT_EQ(percent_encode("Az09-._~/?#\xC3\xA9"), "Az09-._~%2F%3F%23%C3%A9");
}

TEST(DuckDns, SubdomainsAreLettersDigitsAndHyphens) {
  // 63 characters is the longest name accepted; the list below has the same letter 64 times and is
  // refused.
  for (const std::string& ok : std::vector<std::string>{"a", "my-node-7", "ABC", std::string(63, 'x')}) {
    EXPECT_TRUE(is_valid_duckdns_subdomain(ok)) << ok;
  }
  // The name goes into a query string, so "a&token=x" must not get through. Letters outside ASCII
  // are refused too.
  for (const std::string& bad :
       std::vector<std::string>{"", "my.node", "a&token=x", "a b", "n\xC3\xA9", "a/b", std::string(64, 'x')}) {
    EXPECT_FALSE(is_valid_duckdns_subdomain(bad)) << bad;
  }
}

TEST(DuckDns, MaskHidesEveryFormOfTheToken) {
  // kToken holds '-', '/' and a blank.
  struct Case {
    const char* name;
    std::string form;
  };
  // A server or an error text may repeat the token in a spelling other than the one sent, so hex
  // case, letter case, '+' for a blank and double encoding all have to match.
  const Case cases[] = {
      {"raw", std::string(kToken)},
      {"encoded, upper-case hex", "a7f3c2e1-token%2Fwith%20space"},
      {"encoded, lower-case hex", "a7f3c2e1-token%2fwith%20space"},
      {"every byte encoded, mixed case", "%61%37%66%33%63%32%65%31%2d%74%6F%6B%65%6e%2F%77%69%74%68%20%73%70%61%63%65"},
      {"plus for the blank", "a7f3c2e1-token%2fwith+space"},
      {"encoded twice", "a7f3c2e1-token%252Fwith%2520space"},
      {"letters in the other case", "A7F3C2E1-TOKEN/WITH SPACE"},
  };
  for (const Case& c : cases) {
    // The form stands twice, so masking just the first one fails, and the text right after each
    // shows that the mask ends exactly where the token does.
    const std::string text = "GET /update?token=" + c.form + "&x=1 (" + c.form + ")";
    // The token is passed with blanks and a line break around it, so it has to be trimmed before
    // matching; the text holds it without them.
    EXPECT_EQ(mask_token(text, fmt::format("  {}\n", kToken)),
              fmt::format("GET /update?token={}&x=1 ({})", kTokenMask, kTokenMask))
        << c.name;
  }
  // Near misses stay as they are.
  for (const std::string& other : {std::string("a7f3c2e1-token/with spac"), std::string("a7f3c2e1-token%2Gwith space"),
                                   std::string("a7f3c2e1-token+with space")}) {
    // The first lacks its last letter, the second has %2G, which is no hex escape, and the third
    // has '+' where the token has '/': a plus may stand for a blank but not for another character.
    EXPECT_EQ(mask_token(other, kToken), other);
  }
  EXPECT_EQ(mask_token("nothing here", ""), "nothing here");
}

// A token may hold any of the characters the encoding changes, '%' among
// them, whose own forms overlap those of "%25".
TEST(DuckDns, MaskHidesEveryFormOfATokenWithPercentPlusSlashAmpersandAndABlank) {
  const std::string token = "50%+of/f&a b%25";
  const std::string sent = percent_encode(token);
  // The token's own "%25" becomes "%2525", because its percent sign is encoded like any other. Its
  // '+' becomes %2B, which leaves a bare '+' free to mean the blank in the forms below.
  ASSERT_EQ(sent, "50%25%2Bof%2Ff%26a%20b%2525");
  struct Case {
    const char* name;
    std::string form;
  };
  // A '%' in the text can be the token's own character or the start of an escape, and the match
  // has to try both. In "50%25%2Bof", taking the '%' as itself leaves "25" where '+' is due and
  // fails; taking "%25" as the escape goes on to %2B and matches. In the row with the raw '%', the
  // closing "%25" is the token's own three characters.
  const Case cases[] = {
      {"raw", token},
      {"as sent", sent},
      {"lower-case hex", "50%25%2bof%2ff%26a%20b%2525"},
      {"plus for the blank", "50%25%2Bof%2Ff%26a+b%2525"},
      {"encoded twice", percent_encode(sent)},
      {"every byte encoded", "%35%30%25%2B%6F%66%2F%66%26%61%20%62%25%32%35"},
      {"'%' raw, the rest encoded", "50%%2Bof%2Ff%26a%20b%25"},
      {"letters in the other case", "50%+OF/F&A B%25"},
  };
  for (const Case& c : cases) {
    const std::string text = "token=" + c.form + "&x=1 (" + c.form + ")";
    EXPECT_EQ(mask_token(text, token), fmt::format("token={}&x=1 ({})", kTokenMask, kTokenMask)) << c.name;
  }
  // Each is one character off: the last digit is missing, a 'c' stands for the 'b', or an extra
  // '2' follows the first percent sign.
  for (const std::string& other : {std::string("50%+of/f&a b%2"), std::string("50%25%2Bof%2Ff%26a%20c%2525"),
                                   std::string("50%2+of/f&a b%25")}) {
    EXPECT_EQ(mask_token(other, token), other);
  }
}

struct ReplyCase {
  const char* name;
  std::string response;  // raw HTTP; empty: nothing listens
  // Used where the rest of the text comes from the failed transfer and is not fixed.
  std::string expected_prefix;
  std::string expected;  // whole result when not empty
};

// Content-Length is taken from the body, so the reply is complete as it stands. The cases that
// need another header or a wrong length write out their response by hand.
std::string http_reply(int status, const std::string& body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status, body.size(), body);
}

TEST(DuckDns, ResultTextsForEachKindOfAnswer) {
  const std::string echoed = fmt::format("KO {} {}", kToken, percent_encode(kToken));
  // An answer counts as success only if it is OK once the line break is trimmed. Other bodies are
  // quoted with control characters spelled out, so the escape byte becomes the four characters
  // \x1B and a line break cannot split a log line. Failures before the body read "request failed",
  // and those while reading it "response read failed": the short reply promises 100 bytes and
  // sends 2, and the 5000-byte one is refused, not cut down.
  const ReplyCase cases[] = {
      {"ok", http_reply(200, "OK"), "", "OK"},
      {"ok with line break", http_reply(200, "OK\n"), "", "OK"},
      {"ko", http_reply(200, "KO"), "", "unexpected response: KO"},
      {"empty", http_reply(200, ""), "", "unexpected response: "},
      {"control characters", http_reply(200, "KO\x1b[2J\nnext"), "", "unexpected response: KO\\x1B[2J\\x0Anext"},
      {"token echoed", http_reply(200, echoed), "",
       fmt::format("unexpected response: KO {} {}", kTokenMask, kTokenMask)},
      {"token echoed, lower-case encoded", http_reply(200, "KO a7f3c2e1-token%2fwith%20space"), "",
       fmt::format("unexpected response: KO {}", kTokenMask)},
      {"error status", http_reply(500, "boom"), "request failed: ", ""},
      // A redirect that is refused is a request that failed, not a body.
      {"redirect to plain http",
       "HTTP/1.1 302 Found\r\nLocation: http://dns.example/update\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "request failed: ", ""},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nOK", "response read failed: ", ""},
      {"too large", http_reply(200, std::string(5000, 'x')), "response read failed: ", ""},
      {"nothing listens", "", "request failed: ", ""},
  };
  for (const ReplyCase& c : cases) {
    // A new server for each row, so the requests it has seen belong to that row alone.
    TestHttpServer server;
    // The server is keyed by path and query, so the URL is built without a host. The update sends
    // the same string after its endpoint, and a difference in encoding would miss the prepared
    // reply.
    const std::string path = duckdns_update_url("", "me", kToken, std::string("203.0.113.7"));
    if (!c.response.empty()) server.raw(path, c.response);
    const int port = c.response.empty() ? test::free_port() : server.port();
    const std::string endpoint = fmt::format("http://127.0.0.1:{}", port);
    const std::string result = update_duckdns(endpoint, "me", kToken, std::string("203.0.113.7"));
    if (!c.expected.empty()) {
      EXPECT_EQ(result, c.expected) << c.name;
    }
    EXPECT_TRUE(result.starts_with(c.expected_prefix)) << c.name << ": " << result;
    EXPECT_EQ(result.find(kToken), std::string::npos) << c.name;
    EXPECT_EQ(result.find(percent_encode(kToken)), std::string::npos) << c.name;
    // The result is stored and logged, so it has to stay short whatever the server sent.
    EXPECT_LE(result.size(), 600u) << c.name;
    if (!c.response.empty()) {
      // Exactly one request goes out for each row, so a failed or odd answer is not retried.
      EXPECT_EQ(server.paths_seen(), std::vector<std::string>{path}) << c.name;
    }
  }
}

TEST(DuckDns, PlainHttpOnlyForLoopbackAndTheTokenStaysOutOfTheRefusal) {
  const std::string result = update_duckdns(fmt::format("http://dns.example/{}", kToken), "me", kToken, std::nullopt);
  EXPECT_TRUE(result.starts_with("request failed: ")) << result;
  EXPECT_EQ(result.find(kToken), std::string::npos) << result;
}

// A data home whose network settings point at the test's own server.
struct DnsHome : DesktopHome {
  TestHttpServer server;
  DnsHome() {
    // Both services are pointed at the local server: /ip plays the one that tells the public
    // address, and the update goes to the server's root.
    test::write_file(network_settings_path(resources),
                     fmt::format("[seed]\necho_urls = [\"{}\"]\n[dynamic_dns]\nendpoint = \"{}\"\n",
                                 server.url("/ip"), server.url("")));
    server.raw("/ip", http_reply(200, "203.0.113.9\n"));
    app.runtime->lock()->data_root = data_root;
  }
  // The set command answers before its update has finished, so the result is polled for up to ten
  // seconds, with the lock taken anew on each try. Returns nullopt if nothing arrives. A result
  // that is already there is returned at once, so a test that waits for a second update must reset
  // duckdns_last_result first.
  std::optional<std::string> wait_for_result() {
    std::optional<std::string> result;
    (void)test::eventually([&] { return (result = app.runtime->lock()->duckdns_last_result).has_value(); },
                           std::chrono::seconds(10));
    return result;
  }
};

// Saves `token` for "me" and waits for the update, whose reply echoes the
// token: the result reads `masked` in the state, the config answer and the
// log file, and none of `forms` stands in the log file or the log lines.
void expect_masked_update(DnsHome& home, const std::string& token, const std::string& masked,
                          const std::vector<std::string>& forms) {
  // The token is pasted into the JSON as it is, so it must not hold a quote or a backslash.
  const std::string args = fmt::format(R"({{"subdomain":"me","token":"{}"}})", token);
  EXPECT_EQ(run_command(home.app, "desktop_set_duckdns_config", args).json, "null");
  // A timeout gives nullopt, which differs from any text and so fails here as well.
  EXPECT_EQ(home.wait_for_result(), masked);
  EXPECT_EQ(run_command(home.app, "desktop_get_duckdns_config").json,
            fmt::format(R"({{"subdomain":"me","has_token":true,"last_update_result":"{}"}})", masked));
  // Read as soon as the result shows, so the update must have written its log line by then.
  const std::string log = test::read_file(home.data_root / "desktop.log");
  EXPECT_NE(log.find("DuckDNS update: " + masked), std::string::npos) << log;
  // The forms may be fragments of the token, which catches a mask that covers only part of it.
  for (const std::string& form : forms) {
    EXPECT_EQ(log.find(form), std::string::npos) << form;
    for (const std::string& line : desktop_logs(*home.app.runtime)) EXPECT_EQ(line.find(form), std::string::npos) << line;
  }
}

// Every file under a folder, read whole.
std::vector<std::pair<std::filesystem::path, std::string>> all_files(const std::filesystem::path& root) {
  std::vector<std::pair<std::filesystem::path, std::string>> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // Folders are walked but not listed, so the result holds just what can be read as text.
    if (entry.is_regular_file()) out.emplace_back(entry.path(), test::read_file(entry.path()));
  }
  return out;
}

TEST(DuckDnsCommands, SetSendsTheUpdateAndGetReportsItWithoutTheToken) {
  DnsHome home;
  const std::string path = duckdns_update_url("", "my-node", kToken, std::string("203.0.113.9"));
  // The path holds the trimmed subdomain, the encoded token and the address from /ip, so the OK
  // comes back only if all three were put together correctly.
  home.server.raw(path, http_reply(200, "OK"));
  EXPECT_EQ(run_command(home.app, "desktop_get_duckdns_config").json,
            R"({"subdomain":"","has_token":false,"last_update_result":null})");

  // Both values carry blanks at their ends, which must be gone from the request and from the
  // stored settings.
  const std::string args = fmt::format(R"({{"subdomain":"  my-node ","token":" {} "}})", kToken);
  EXPECT_EQ(run_command(home.app, "desktop_set_duckdns_config", args), (test::Reply{true, "null"}));
  EXPECT_EQ(home.wait_for_result(), "OK");
  // The order matters: the address has to be asked for first, since the update carries it.
  EXPECT_EQ(home.server.paths_seen(), (std::vector<std::string>{"/ip", path}));
  EXPECT_EQ(run_command(home.app, "desktop_get_duckdns_config").json,
            R"({"subdomain":"my-node","has_token":true,"last_update_result":"OK"})");

  // A blank token keeps the stored one; the next update still carries it.
  home.app.runtime->lock()->duckdns_last_result.reset();
  // The old result was cleared just above; otherwise the wait would return the first OK before the
  // second update had run.
  EXPECT_EQ(run_command(home.app, "desktop_set_duckdns_config", R"({"subdomain":"my-node","token":"  "})").json, "null");
  EXPECT_EQ(home.wait_for_result(), "OK");
  EXPECT_EQ(home.server.paths_seen().back(), path);
  EXPECT_EQ(home.app.runtime->lock()->duckdns_token, kToken);

  // Neither the settings file, its key, nor desktop.log holds the token.
  const auto files = all_files(home.data_root);
  // Guards the loop below, which would pass without checking anything if the folder held no files.
  EXPECT_GE(files.size(), 2u);
  for (const auto& [file, text] : files) {
    EXPECT_EQ(text.find(kToken), std::string::npos) << file;
    EXPECT_EQ(text.find(percent_encode(kToken)), std::string::npos) << file;
  }
  for (const std::string& line : desktop_logs(*home.app.runtime)) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST(DuckDnsCommands, FailedRequestIsStoredMaskedAndLoggedMasked) {
  DnsHome home;
  // The echo service answers, the update endpoint refuses with an error status.
  const std::string args = fmt::format(R"({{"subdomain":"me","token":"{}"}})", kToken);
  // No reply was set up for the update path, so saving succeeds and only the update that follows
  // it fails.
  EXPECT_EQ(run_command(home.app, "desktop_set_duckdns_config", args).json, "null");
  auto result = home.wait_for_result();
  // Stops the test on a timeout, because the next line reads the value.
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->starts_with("request failed: ")) << *result;
  for (const std::string& line : desktop_logs(*home.app.runtime)) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  EXPECT_EQ(test::read_file(home.data_root / "desktop.log").find(kToken), std::string::npos);
}

TEST(DuckDnsCommands, AReplyEchoingTheTokenInAnyEncodingIsMaskedInTheResultTheLogAndTheAnswer) {
  DnsHome home;
  const std::string path = duckdns_update_url("", "me", kToken, std::string("203.0.113.9"));
  // The two spellings differ from the one sent: this has lower-case hex, and the next swaps the
  // case of the letters and writes the blank as '+'.
  const std::string lower = "a7f3c2e1-token%2fwith%20space";
  const std::string plus = "A7F3C2E1-TOKEN%2FWITH+SPACE";
  home.server.raw(path, http_reply(200, fmt::format("KO token={} again={}", lower, plus)));
  // Both echoes must turn into the same mask. The fragment "2fwith" would remain if masking
  // stopped at the encoded slash.
  expect_masked_update(home, std::string(kToken),
                       fmt::format("unexpected response: KO token={0} again={0}", kTokenMask), {lower, plus, "2fwith"});
}

TEST(DuckDnsCommands, ATokenHoldingAPercentSignIsMaskedInTheResultTheLogAndTheAnswer) {
  DnsHome home;
  const std::string token = "50%+of/f&a b%25";
  const std::string path = duckdns_update_url("", "me", token, std::string("203.0.113.9"));
  const std::string sent = percent_encode(token);
  // Mixes lower-case hex with '+' for the blank, so one reply brings four spellings of the token
  // together with the raw, the sent and the doubly encoded one.
  const std::string lower = "50%25%2bof%2ff%26a+b%2525";
  home.server.raw(path, http_reply(200, fmt::format("KO sent={} raw={} lower={} twice={}", sent, token, lower,
                                                    percent_encode(sent))));
  // The fragments "2Bof" and "of/f" come from the middle of the token and would show up if its
  // first '%' threw the match off.
  expect_masked_update(home, token,
                       fmt::format("unexpected response: KO sent={0} raw={0} lower={0} twice={0}", kTokenMask),
                       {sent, token, lower, "2Bof", "of/f"});
}

TEST(DuckDnsCommands, RefusedInputChangesNothingAndABlankSubdomainSendsNothing) {
  DnsHome home;
  {
    // Known values are stored first, so a refused call that overwrote either of them would be
    // seen.
    auto state = home.app.runtime->lock();
    state->duckdns_subdomain = "kept";
    state->duckdns_token = "old";
  }
  for (auto args : {R"({"subdomain":"a.b","token":"x"})", R"({"subdomain":"a&token=evil","token":"x"})"}) {
    const auto reply = run_command(home.app, "desktop_set_duckdns_config", args);
    EXPECT_EQ(reply, (test::Reply{false, R"j("DuckDNS subdomain may contain only letters, digits and '-' (at most 63 characters)")j"}))
        << args;
  }
  // A token of 300 characters is refused as well, though the subdomain with it is valid; only the
  // failure is checked here, not its text.
  EXPECT_FALSE(run_command(home.app, "desktop_set_duckdns_config",
                           fmt::format(R"({{"subdomain":"x","token":"{}"}})", std::string(300, 't')))
                   .ok);
  EXPECT_EQ(home.app.runtime->lock()->duckdns_subdomain, "kept");
  EXPECT_EQ(home.app.runtime->lock()->duckdns_token, "old");
  // The input is checked before anything is written, so a refused call does not even create the
  // settings file.
  EXPECT_FALSE(std::filesystem::exists(home.data_root / "desktop_settings.json"));

  // A blank subdomain clears it; no update goes out, has_token stays.
  EXPECT_EQ(run_command(home.app, "desktop_set_duckdns_config", R"({"subdomain":" ","token":""})").json, "null");
  // That nothing is sent cannot be waited for, so the pause gives a wrongly started request time
  // to reach the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Not even the address service is asked when there is no name to update.
  EXPECT_TRUE(home.server.paths_seen().empty());
  EXPECT_EQ(run_command(home.app, "desktop_get_duckdns_config").json,
            R"({"subdomain":"","has_token":true,"last_update_result":null})");
}

TEST(DuckDnsCommands, ASaveFailureIsReturnedAndTheNewValuesStayInMemory) {
  DnsHome home;
  // A file where the data root's parent folder should be: nothing can be saved.
  test::write_file(home.data_home / "org.qeln.desktop", "not a folder");
  const auto reply = run_command(home.app, "desktop_set_duckdns_config", R"({"subdomain":"new","token":"t"})");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.json.starts_with(R"("settings dizini olusturulamadi: )")) << reply.json;
  // The values are put in memory before the save and are not rolled back when it fails, so the
  // running program goes on with them. The null result shows that no update was made.
  EXPECT_EQ(run_command(home.app, "desktop_get_duckdns_config").json,
            R"({"subdomain":"new","has_token":true,"last_update_result":null})");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The update follows a successful save, so after the failure the server sees no request.
  EXPECT_TRUE(home.server.paths_seen().empty());
}

}  // namespace
}  // namespace qeln::desktop
