// The bridge's message and reply texts, its token, and which addresses the
// window shows, hands to the system browser or refuses.

#include <gtest/gtest.h>

#include <set>

#include "ledger/json.h"
#include "window/bridge.h"
#include "window/icon.h"

namespace qeln::desktop {
namespace {

// Fixes the texts exchanged between page and program, the token they carry, the sorting of
// addresses and the pixels of the window icon. A call arrives as a JSON array of token, command
// name and arguments, with the arguments themselves JSON inside a string; a reply is an array of a
// success flag and a value. Each test calls plain functions on literal input, so no window or node
// is needed.
TEST(BridgeMessage, ReadsOnlyTheThreeStringForm) {
  auto call = parse_bridge_message(R"(["tok","desktop_logs","{\"a\":1}"])");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->token, "tok");
  EXPECT_EQ(call->name, "desktop_logs");
  EXPECT_EQ(call->args_json, R"({"a":1})");
  for (const char* bad : {"", "null", "\"desktop_logs\"", "[]", R"(["tok","desktop_logs"])",
                          R"(["tok","desktop_logs","{}","extra"])", R"(["tok","desktop_logs",{}])",
                          R"([1,"desktop_logs","{}"])", R"({"token":"t","name":"n","args":"{}"})",
                          R"(["tok","desktop_logs","{}"] trailing)"})
    EXPECT_FALSE(parse_bridge_message(bad)) << bad;
}

TEST(BridgeMessage, RepliesAndNotFoundText) {
  // The second argument must already be JSON, since it goes into the array unchanged: the error
  // text no is passed with its quotes.
  EXPECT_EQ(bridge_reply(true, R"({"a":1})"), R"([true,{"a":1}])");
  EXPECT_EQ(bridge_reply(false, R"("no")"), R"([false,"no"])");
  EXPECT_EQ(command_not_found_json("desktop_version"), R"("Command desktop_version not found")");
  // A name is quoted, not pasted: it cannot break out of the JSON string.
  EXPECT_EQ(command_not_found_json("x\"]"), R"("Command x\"] not found")");
}

TEST(BridgeToken, FreshAndUnguessable) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto t = new_bridge_token();
    // 64 hexadecimal digits can hold 256 bits.
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  // The set drops duplicates, so a size of 50 means that no two tokens were equal.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(BridgeScript, CarriesTheTokenAsAQuotedString) {
  // The quote inside this token shows that the script escapes it; pasted raw, it would end the
  // string literal early.
  const auto script = bridge_script("abc\"def");
  EXPECT_NE(script.find(R"("abc\"def")"), std::string::npos);
  EXPECT_NE(script.find("__QELN_DESKTOP__"), std::string::npos);
  // Searching with the quotes included demands the handler name as a whole string, not as part of
  // a longer one.
  EXPECT_NE(script.find(std::string("\"") + std::string(bridge_handler_name) + "\""), std::string::npos);
}

TEST(Navigation, ClassifiesAddresses) {
  // Only the node's own RPC origin is shown; another page on this machine
  // goes to the system browser as an https page does.
  struct Case {
    const char* uri;
    const char* node;
    Navigation kind;
  } cases[] = {
      {"qeln://app/index.html", "127.0.0.1:28332", Navigation::packaged_page},
      {"qeln://app/index.html?view=settings", "127.0.0.1:28332", Navigation::packaged_page},
      {"qeln://evil/index.html", "127.0.0.1:28332", Navigation::refused},
      {"http://127.0.0.1:28332/", "127.0.0.1:28332", Navigation::node_page},
      {"http://127.0.0.1:28332/wallet?x=1#top", "127.0.0.1:28332", Navigation::node_page},
      {"http://127.0.0.2:28332/", "127.0.0.2:28332", Navigation::node_page},
      {"http://localhost:28332/", "localhost:28332", Navigation::node_page},
      {"http://[::1]:28332/", "[::1]:28332", Navigation::node_page},
      {"http://127.0.0.1/", "127.0.0.1:80", Navigation::node_page},
      {"http://127.0.0.1:8080/", "127.0.0.1:28332", Navigation::system_browser},
      {"http://127.0.0.1/", "127.0.0.1:28332", Navigation::system_browser},
      {"http://127.1.2.3:28332/", "127.0.0.1:28332", Navigation::system_browser},
      {"http://localhost:28332/", "127.0.0.1:28332", Navigation::system_browser},
      {"http://[::1]:28332/", "127.0.0.1:28332", Navigation::system_browser},
      {"http://127.0.0.1:28332/", "", Navigation::system_browser},
      {"http://127.0.0.1:28332/", "user@127.0.0.1:28332", Navigation::system_browser},
      {"http://127.0.0.1.example.org/", "127.0.0.1:28332", Navigation::refused},
      {"http://user@127.0.0.1:28332/", "127.0.0.1:28332", Navigation::refused},
      {"http://128.0.0.1/", "127.0.0.1:28332", Navigation::refused},
      {"http://10.0.0.1:28332/", "10.0.0.1:28332", Navigation::refused},
      {"http://example.org/", "127.0.0.1:28332", Navigation::refused},
      {"https://example.org/qeln-0.4.6.tar.gz", "127.0.0.1:28332", Navigation::system_browser},
      {"https://127.0.0.1:28332/", "127.0.0.1:28332", Navigation::system_browser},
      {"https:///nohost", "127.0.0.1:28332", Navigation::refused},
      {"about:blank", "127.0.0.1:28332", Navigation::blank},
      {"about:srcdoc", "127.0.0.1:28332", Navigation::refused},
      {"file:///etc/passwd", "127.0.0.1:28332", Navigation::refused},
      {"data:text/html,hi", "127.0.0.1:28332", Navigation::refused},
      {"javascript:alert(1)", "127.0.0.1:28332", Navigation::refused},
      {"", "127.0.0.1:28332", Navigation::refused},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_navigation(c.uri, c.node), c.kind) << c.uri << " node " << c.node;

  // The scheme is matched without regard to case; a missing host or a user part makes the answer
  // false.
  for (const char* uri : {"https://example.org/qeln-0.4.6.tar.gz", "HTTPS://example.org/"})
    EXPECT_TRUE(is_https_address(uri)) << uri;
  for (const char* uri : {"http://127.0.0.1:28332/", "http://example.org/", "https:///nohost", "https://u@example.org/",
                          "file:///etc/passwd", ""})
    EXPECT_FALSE(is_https_address(uri)) << uri;
}

TEST(WindowIcon, BlackFieldBlueSquareWhiteDisc) {
  const auto px = window_icon_rgba();
  // 256 x 256 pixels of 4 bytes each. This must stop the test on failure, because the reads below
  // index the buffer without a bounds check.
  ASSERT_EQ(px.size(), 262144u);
  auto at = [&](int x, int y) {
    // Pixels lie row by row from the top: with a width of 256, at(1, 2) starts at byte (2 * 256 +
    // 1) * 4 = 2052.
    const auto* p = &px[(static_cast<std::size_t>(y) * window_icon_size + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  using P = std::array<int, 4>;
  const P black{0, 0, 0, 255}, blue{0, 0, 255, 255}, white{255, 255, 255, 255};
  EXPECT_EQ(at(0, 0), black);
  // Both edges of the square are probed from either side: 31 and 224 are black, 32 and 223 blue,
  // which makes it 192 pixels wide.
  EXPECT_EQ(at(31, 128), black);
  EXPECT_EQ(at(32, 32), blue);
  EXPECT_EQ(at(223, 223), blue);
  EXPECT_EQ(at(224, 128), black);
  EXPECT_EQ(at(128, 128), white);
  // The disc's edge lies between 55 and 60 pixels from the centre: 50 to the right and 55 up are
  // still white, 60 to the right is blue.
  EXPECT_EQ(at(128 + 50, 128), white);
  EXPECT_EQ(at(128 + 60, 128), blue);
  EXPECT_EQ(at(128, 128 - 55), white);
  // Starting at 3 in steps of 4 visits just the alpha bytes; the assertion ends the test at the
  // first bad one instead of reporting up to 65536.
  for (std::size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(px[i], 255);  // opaque
}

}  // namespace
}  // namespace qeln::desktop
