/*
 * Decides, from one snapshot of the connection table, whether a newcomer gets a place and whose
 * connection or reply may be closed to make room. Nothing is closed here: results are positions in
 * the table passed in, so they mean something only while the caller keeps that order. The
 * candidate classes do not overlap, so no position is listed twice; plan_room and
 * replies_giving_way differ in the filter they put on them. Every age is measured against the one
 * `now` passed in, so a connection cannot change class halfway through a decision.
 */
#include "p2p/place_rules.h"

#include <fmt/core.h>

#include <algorithm>
#include <unordered_map>

namespace qeln::p2p {

namespace {

using Stage = PlaceView::Stage;

bool owes_request(const PlaceView& v) { return v.stage == Stage::owes_request || v.stage == Stage::sending; }

bool slow_reply(const PlaceView& v, PlaceClock::time_point now) {
  return v.stage == Stage::replying && now - v.reply_began >= kP2PSlowReplyAfter;
}

// A peer that has once shown it reads is never unread again, however long it stalls; its reply
// then counts as a slow reader's.
bool unread(const PlaceView& v, PlaceClock::time_point now) {
  return v.stage == Stage::replying && !v.reading && now - v.reply_last_taken >= kP2PUnreadReplyDeadline;
}

// Whether `a`'s peer took its reply faster than `b`'s: bytes per second
// since each reply began (cross-multiplied, nothing divided).
bool faster(const PlaceView& a, const PlaceView& b, PlaceClock::time_point now) {
  // At least one tick, so a reply begun at `now` still has a rate, and a start later than `now`
  // does not turn into a huge unsigned number.
  const auto since = [now](const PlaceView& v) {
    return static_cast<unsigned __int128>(std::max<PlaceClock::rep>((now - v.reply_began).count(), 1));
  };
  // For example 3000 bytes in 2 ticks against 4000 in 4: 3000 * 4 = 12000 is more than 4000 * 2 =
  // 8000, so `a` is faster. Both factors fit in 64 bits, so the products cannot overflow. Equal
  // rates give false both ways, as the sort needs.
  return static_cast<unsigned __int128>(a.reply_taken) * since(b) >
         static_cast<unsigned __int128>(b.reply_taken) * since(a);
}

// The keys are views into the table's own address strings, so the table must outlive the map and
// stay unchanged.
std::unordered_map<std::string_view, std::uint64_t> holdings_of(const std::vector<PlaceView>& table) {
  std::unordered_map<std::string_view, std::uint64_t> held;
  for (const PlaceView& v : table) ++held[v.address];
  return held;
}

// Rule 4's two reply classes, in the order they give way, of those
// `may_close` accepts.
template <class MayClose>
void replies_by_rule_four(const std::vector<PlaceView>& table, std::uint64_t capacity, PlaceClock::time_point now,
                          MayClose may_close, std::vector<RoomCandidate>& out) {
  for (const std::size_t i : unread_replies(table, now)) {
    if (may_close(i)) out.push_back({i, ClosedFor::unread});
  }
  // The bound is worked out over the whole table before `may_close` filters it, so readers that
  // may not be closed still use up their part of it.
  for (const std::size_t i : readers_past_bound(table, capacity, now)) {
    if (may_close(i)) out.push_back({i, ClosedFor::slow_reader});
  }
}

// Rule 4: of those `may_close` accepts, in the order they are tried.
template <class MayClose>
std::vector<RoomCandidate> candidates_by_rule_four(const std::vector<PlaceView>& table, std::uint64_t capacity,
                                                   PlaceClock::time_point now, MayClose may_close) {
  std::vector<RoomCandidate> out;
  // The table is in admission order: the oldest that owes its request first.
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!owes_request(table[i]) || !may_close(table[i])) continue;
    // Both stages share one queue by age; the stage only chooses the reason reported.
    out.push_back({i, table[i].stage == Stage::owes_request ? ClosedFor::idle : ClosedFor::slow});
  }
  replies_by_rule_four(table, capacity, now, [&](std::size_t i) { return may_close(table[i]); }, out);
  return out;
}

}  // namespace

std::uint64_t address_share(std::uint64_t configured, std::uint64_t capacity) {
  // A table of 32 keeps 8 places back, so one address gets at most 24; a table of 2 keeps 1. A
  // table of 1 can keep none, or nobody could enter. The outer maximum turns a configured share of
  // 0 into 1.
  const std::uint64_t kept_for_others = capacity < 2 ? 0 : std::max<std::uint64_t>(capacity / 4, 1);
  return std::max<std::uint64_t>(std::min(configured, capacity - kept_for_others), 1);
}

std::uint64_t readers_per_address(std::uint64_t capacity) { return std::max<std::uint64_t>(capacity / 8, 1); }

std::uint64_t readers_in_all(std::uint64_t capacity) { return std::max<std::uint64_t>(capacity / 2, 1); }

std::vector<std::size_t> unread_replies(const std::vector<PlaceView>& table, PlaceClock::time_point now) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (unread(table[i], now)) out.push_back(i);
  }
  // The earliest last progress comes first, and ties stay in table order.
  std::ranges::stable_sort(out, {}, [&](std::size_t i) { return table[i].reply_last_taken; });
  return out;
}

std::vector<std::size_t> readers_past_bound(const std::vector<PlaceView>& table, std::uint64_t capacity,
                                            PlaceClock::time_point now) {
  std::vector<std::size_t> readers;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (slow_reply(table[i], now) && !unread(table[i], now)) readers.push_back(i);
  }
  std::ranges::stable_sort(readers, [&](std::size_t a, std::size_t b) { return faster(table[a], table[b], now); });
  std::unordered_map<std::string_view, std::uint64_t> kept;
  std::uint64_t kept_in_all = 0;
  std::vector<std::size_t> past;
  for (const std::size_t i : readers) {
    std::uint64_t& of_address = kept[table[i].address];
    // A table of 16 keeps 2 readers per address and 8 in all, so the slowest of three from one
    // address is past the bound. A reader turned down for its address does not count towards the
    // total, which leaves that room to slower readers of other addresses.
    if (of_address < readers_per_address(capacity) && kept_in_all < readers_in_all(capacity)) {
      ++of_address;
      ++kept_in_all;
    } else {
      past.push_back(i);
    }
  }
  std::ranges::reverse(past);  // slowest first
  return past;
}

RoomPlan plan_room(const std::vector<PlaceView>& table, const Newcomer& newcomer, std::uint64_t capacity,
                   PlaceClock::time_point now) {
  // A capacity of 0 counts as 1; otherwise even an empty table would look full and refuse
  // everyone.
  capacity = std::max<std::uint64_t>(capacity, 1);
  const auto held = holdings_of(table);
  const auto held_by = [&](std::string_view address) {
    const auto found = held.find(address);
    return found == held.end() ? std::uint64_t{0} : found->second;
  };
  const std::uint64_t own = held_by(newcomer.address);
  const auto is_own = [&](const PlaceView& v) { return v.address == newcomer.address; };
  RoomPlan plan;

  // Rule 1: at its share, an address may close only its own, and only the
  // shared address (one address of many peers) does.
  const std::uint64_t share = address_share(newcomer.configured_share, capacity);
  // Tested before the free places, so an address at its share is held to it even in a table with
  // room.
  if (own >= share) {
    // Names the limit that really bound: with 32 places a configured 30 is cut to 24 and reported
    // as max_peers=32, while a configured 10 is reported under its own setting.
    plan.limit = share < newcomer.configured_share ? fmt::format("max_peers={}", capacity)
                                                   : fmt::format("{}={}", newcomer.share_name, share);
    if (newcomer.shared) plan.candidates = candidates_by_rule_four(table, capacity, now, is_own);
    plan.kind = plan.candidates.empty() ? RoomPlan::Kind::refuse : RoomPlan::Kind::close_one;
    return plan;
  }
  // Rule 2.
  if (table.size() < capacity) return plan;
  // Rule 3: another address's connection only when that address holds
  // more places than the newcomer's.
  plan.limit = fmt::format("max_peers={}", capacity);
  // The comparison is strict: a newcomer whose address holds 2 places may displace an address with
  // 3, not one with 2. Being barred does not stop the shared address from closing its own.
  plan.candidates = candidates_by_rule_four(table, capacity, now, [&](const PlaceView& v) {
    if (is_own(v)) return newcomer.shared;
    return !newcomer.barred && held_by(v.address) > own;
  });
  plan.kind = plan.candidates.empty() ? RoomPlan::Kind::refuse : RoomPlan::Kind::close_one;
  return plan;
}

std::vector<RoomCandidate> replies_giving_way(const std::vector<PlaceView>& table, std::size_t asker,
                                              bool own_address_only, std::uint64_t capacity,
                                              PlaceClock::time_point now) {
  // The asker never gives way to itself. An asker without a place has no address to compare, so
  // with `own_address_only` nothing qualifies.
  const auto may_give_way = [&](std::size_t i) {
    if (i == asker) return false;
    return !own_address_only || (asker < table.size() && table[i].address == table[asker].address);
  };
  std::vector<RoomCandidate> out;
  replies_by_rule_four(table, capacity, now, may_give_way, out);
  return out;
}

}  // namespace qeln::p2p
