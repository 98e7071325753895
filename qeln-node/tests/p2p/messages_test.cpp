/*
 * Pins the text form of the peer messages and how much the reader tolerates. A message is a JSON
 * object with one member, named after the variant, whose value holds the fields. Writer and reader
 * are both checked against the same literal strings, so a change in field order, escaping or
 * number format shows up even if both sides change together. Later tests cover 128-bit work
 * values, omitted fields, error texts, and the debug form, which escapes differently from the
 * JSON.
 */
#include "p2p/messages.h"

#include <gtest/gtest.h>

namespace qeln::p2p {
namespace {

constexpr std::uint32_t kMagic = 1363496014;

P2PMessage msg(auto body) { return P2PMessage{std::move(body)}; }

TEST(P2PMessageTest, WritesTheCompactWireForm) {
  const HeaderSyncEntry entry{1, "05c7", "0a3f", 1700000060, 4, 33};
  struct Case {
    P2PMessage message;
    std::string json;
  };
  // An absent optional is written as null, not left out. Integers keep their full 64-bit range, up
  // to 18446744073709551615. A transaction's JSON travels as a string, so its quotes are escaped.
  // In the last row control byte 1 becomes a four-digit escape, while the two bytes of a UTF-8
  // letter pass through unchanged; that expected text is joined from three literals because a raw
  // string can't hold hex escapes.
  const Case cases[] = {
      {msg(HelloMessage{kMagic, 1, 42, "192.0.2.10:28333"}),
       R"({"Hello":{"network_magic":1363496014,"version":1,"height":42,"listen_addr":"192.0.2.10:28333"}})"},
      {msg(HelloAckMessage{kMagic, 1, 7, std::nullopt}),
       R"({"HelloAck":{"network_magic":1363496014,"version":1,"height":7,"listen_addr":null}})"},
      {msg(PingMessage{kMagic, 42}), R"({"Ping":{"network_magic":1363496014,"nonce":42}})"},
      {msg(PongMessage{0, 18446744073709551615u}), R"({"Pong":{"network_magic":0,"nonce":18446744073709551615}})"},
      {msg(GetHeadersMessage{kMagic, 0, {"aa", "bb"}, 2048}),
       R"({"GetHeaders":{"network_magic":1363496014,"from_height":0,"locator_hashes":["aa","bb"],"max_headers":2048}})"},
      {msg(HeadersMessage{kMagic, {1}, "0a3f", 0, {entry}}),
       R"({"Headers":{"network_magic":1363496014,"heights":[1],"common_ancestor_hash":"0a3f","common_ancestor_height":0,"headers":[{"height":1,"hash":"05c7","prev_hash":"0a3f","timestamp":1700000060,"difficulty":4,"cumulative_work":33}]}})"},
      {msg(HeadersMessage{kMagic, {}, "", 0, {}}),
       R"({"Headers":{"network_magic":1363496014,"heights":[],"common_ancestor_hash":"","common_ancestor_height":0,"headers":[]}})"},
      {msg(GetBlockMessage{kMagic, 7, std::nullopt}),
       R"({"GetBlock":{"network_magic":1363496014,"height":7,"expected_hash":null}})"},
      {msg(TxMessage{kMagic, "ab", R"({"version":1})"}),
       R"({"Tx":{"network_magic":1363496014,"txid":"ab","data":"{\"version\":1}"}})"},
      {msg(BlockMessage{kMagic, 3, "h", 1, std::nullopt}),
       R"({"Block":{"network_magic":1363496014,"height":3,"hash":"h","tx_count":1,"data":null}})"},
      {msg(TxMessage{kMagic, "q\"\\\n\x01\xc3\xa9", std::nullopt}),
       R"({"Tx":{"network_magic":1363496014,"txid":"q\"\\\n\u0001)" "\xc3\xa9" R"(","data":null}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_p2p_message(c.message), c.json);
    // Reads the expected text, not the writer's output, so a mistake in the writer can't hide one
    // in the reader.
    auto back = deserialize_p2p_message(c.json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.message) << c.json;
  }
}

TEST(P2PMessageTest, CumulativeWorkIsExactOver128Bits) {
  // The low part, 12345, would be lost on the way through a double, whose neighbouring values just
  // above 2^100 are 2^48 apart.
  const u128 big = (static_cast<u128>(1) << 100) + 12345;
  const u128 max = U128_MAX;
  for (const u128 work : {big, max}) {
    const auto m = msg(HeadersMessage{kMagic, {5}, "a", 4, {HeaderSyncEntry{5, "h", "a", 1, 1, work}}});
    const std::string text = serialize_p2p_message(m);
    // cumulative_work is the entry's last member, so the closing brace in the searched text rules
    // out extra digits after the number.
    EXPECT_NE(text.find("\"cumulative_work\":" + u128_to_string(work) + "}"), std::string::npos) << text;
    auto back = deserialize_p2p_message(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(std::get<HeadersMessage>(back->body).headers[0].cumulative_work, work);
  }
  // This number is 2^128, one more than U128_MAX: it must be refused, not wrapped to 0 or clamped.
  // The entry is in array form, its values matched to fields by position.
  EXPECT_FALSE(deserialize_p2p_message(
      R"({"Headers":{"network_magic":1,"headers":[[5,"h","a",1,1,340282366920938463463374607431768211456]]}})"));
}

TEST(P2PMessageTest, MissingFieldsTakeTheirDefaults) {
  auto gh = deserialize_p2p_message(R"({"GetHeaders":{"network_magic":7}})");
  ASSERT_TRUE(gh) << gh.error();
  EXPECT_EQ(std::get<GetHeadersMessage>(gh->body), (GetHeadersMessage{7, 0, {}, 2048}));

  // In array form, missing trailing elements take the same defaults as missing members.
  auto gh_array = deserialize_p2p_message(R"({"GetHeaders":[7]})");
  ASSERT_TRUE(gh_array) << gh_array.error();
  EXPECT_EQ(std::get<GetHeadersMessage>(gh_array->body), (GetHeadersMessage{7, 0, {}, 2048}));

  auto h = deserialize_p2p_message(R"({"Headers":{"network_magic":7}})");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(std::get<HeadersMessage>(h->body), (HeadersMessage{7, {}, "", 0, {}}));

  // The object form may leave out listen_addr and may order its members freely. The array form
  // goes by position and needs the null written out: three elements are an error in the reader
  // test below.
  for (const char* text : {R"({"Hello":{"network_magic":1,"version":0,"height":2,"listen_addr":null}})",
                           R"({"Hello":{"height":2,"version":0,"network_magic":1}})",
                           R"({"Hello":[1,0,2,null]})"}) {
    auto hello = deserialize_p2p_message(text);
    ASSERT_TRUE(hello) << text << ": " << hello.error();
    EXPECT_EQ(std::get<HelloMessage>(hello->body), (HelloMessage{1, 0, 2, std::nullopt})) << text;
  }

  auto ping = deserialize_p2p_message(R"({"Ping":[1363496014,7]})");
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_EQ(std::get<PingMessage>(ping->body), (PingMessage{kMagic, 7}));

  // Unknown members are skipped whole, nested values included, and so is whitespace around the
  // message.
  auto extra = deserialize_p2p_message(R"( {"Ping":{"x":[{"a":[1,{}]}],"network_magic":1,"nonce":2,"y":null}} )");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(std::get<PingMessage>(extra->body), (PingMessage{1, 2}));
}

TEST(P2PMessageTest, ReaderErrorTexts) {
  struct Case {
    const char* text;
    const char* error;  // prefix, before " at line ..."
  };
  // For a missing value the object form reports the field's name, the array form the number of
  // elements it got. Variant names are case-sensitive. 4294967296 is 2^32, one past a 32-bit
  // magic, and counts as an invalid value, as does -1, while 1.5 is an invalid type. A second
  // variant in the same object is refused, since only a closing brace may follow the first.
  const Case cases[] = {
      {R"({"ping":{"network_magic":1,"nonce":2}})",
       "unknown variant `ping`, expected one of `Hello`, `HelloAck`, `Ping`, `Pong`, `GetHeaders`, `Headers`, "
       "`GetBlock`, `Tx`, `Block`"},
      {R"("Ping")", "invalid type: unit variant, expected struct variant"},
      {R"("Nope")", "unknown variant `Nope`"},
      {R"({"Ping":{"network_magic":1}})", "missing field `nonce`"},
      {R"({"Ping":{"network_magic":1,"nonce":2,"nonce":3}})", "duplicate field `nonce`"},
      {R"({"Hello":{"network_magic":1,"version":1}})", "missing field `height`"},
      {R"({"Tx":{"network_magic":1}})", "missing field `txid`"},
      {R"({"Block":{"network_magic":1,"height":1,"hash":"h"}})", "missing field `tx_count`"},
      {R"({"Ping":[1]})", "invalid length 1, expected struct variant P2PMessage::Ping with 2 elements"},
      {R"({"Hello":[1,1,1]})", "invalid length 3, expected struct variant P2PMessage::Hello with 4 elements"},
      {R"({"GetBlock":[1,1]})", "invalid length 2, expected struct variant P2PMessage::GetBlock with 3 elements"},
      {R"({"Block":[1,1,"h",1]})", "invalid length 4, expected struct variant P2PMessage::Block with 5 elements"},
      {R"({"Ping":[1,2,3]})", "trailing characters"},
      {R"({"Ping":5})", "invalid type: integer `5`, expected struct variant P2PMessage::Ping"},
      {R"({"Pong":null})", "invalid type: null, expected struct variant P2PMessage::Pong"},
      {R"({"Ping":{"network_magic":4294967296,"nonce":1}})", "invalid value"},
      {R"({"Ping":{"network_magic":-1,"nonce":1}})", "invalid value"},
      {R"({"Ping":{"network_magic":1.5,"nonce":1}})", "invalid type"},
      {R"({"Headers":{"network_magic":1,"headers":[{"height":1}]}})", "missing field `hash`"},
      {R"({"Headers":{"network_magic":1,"headers":[7]}})", "invalid type: integer `7`, expected struct HeaderSyncEntry"},
      {R"({"Ping":{"network_magic":1,"nonce":2},"Pong":{}})", "expected `}`"},
      {R"({"Ping":{"network_magic":1,"nonce":2}} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto parsed = deserialize_p2p_message(c.text);
    ASSERT_FALSE(parsed) << c.text;
    // rfind from position 0 can match only at the start, so this is a prefix test; the line
    // position that follows is checked only for being there.
    EXPECT_EQ(parsed.error().rfind(c.error, 0), 0u) << c.text << " -> " << parsed.error();
    EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << parsed.error();
    auto wrapped = parse_p2p_message(c.text);
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error(), "message parse failed: " + parsed.error());
  }
  EXPECT_TRUE(deserialize_p2p_message(R"({"Ping":{"network_magic":1,"nonce":18446744073709551615}})"));
}

TEST(P2PMessageTest, DebugText) {
  struct Case {
    P2PMessage message;
    const char* text;
  };
  // Optionals print as None or Some(...), strings are quoted, and a control byte prints as hex
  // digits in braces, where the JSON form uses four digits without them.
  const Case cases[] = {
      {msg(PingMessage{kMagic, 42}), "Ping { network_magic: 1363496014, nonce: 42 }"},
      {msg(GetBlockMessage{kMagic, 7, std::nullopt}),
       "GetBlock { network_magic: 1363496014, height: 7, expected_hash: None }"},
      {msg(HelloMessage{1, 1, 2, "a:1"}), R"(Hello { network_magic: 1, version: 1, height: 2, listen_addr: Some("a:1") })"},
      {msg(GetHeadersMessage{1, 0, {}, 5}),
       "GetHeaders { network_magic: 1, from_height: 0, locator_hashes: [], max_headers: 5 }"},
      {msg(HeadersMessage{1, {1, 2}, "a", 0, {HeaderSyncEntry{1, "b", "a", 9, 3, 7}}}),
       R"(Headers { network_magic: 1, heights: [1, 2], common_ancestor_hash: "a", common_ancestor_height: 0, )"
       R"(headers: [HeaderSyncEntry { height: 1, hash: "b", prev_hash: "a", timestamp: 9, difficulty: 3, )"
       R"(cumulative_work: 7 }] })"},
      {msg(TxMessage{1, "a\"b\\c\nd\x1b", std::nullopt}),
       R"(Tx { network_magic: 1, txid: "a\"b\\c\nd\u{1b}", data: None })"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.message), c.text);
}

TEST(P2PMessageTest, VariantNameAndMagic) {
  // A magic other than kMagic shows that the value is read from the message itself.
  const auto m = msg(BlockMessage{99, 1, "h", 1, std::nullopt});
  EXPECT_EQ(variant_name(m), "Block");
  EXPECT_EQ(message_magic(m), 99u);
  EXPECT_EQ(variant_name(msg(HelloAckMessage{})), "HelloAck");
}

}  // namespace
}  // namespace qeln::p2p
