/*
 * Finds the LAN's UPnP gateway and carries out SOAP actions on it. A multicast search collects
 * answers, find_gateway fetches the descriptions they name until one yields a usable control URL,
 * and soap_action posts to that URL; port_mapping_entry is built on it. Descriptions and actions
 * share one HTTP routine with a size cap and a deadline. The caller's RunLimit goes through every
 * network step, so that calling off the run or using up its time ends the step under way.
 */
#include "net/upnp_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "ledger/descriptor.h"
#include "ledger/text.h"
#include "net/outside_text.h"

namespace qeln::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = RunLimit::Clock;

constexpr const char* kSsdpGroup = "239.255.255.250";
constexpr std::uint16_t kSsdpPort = 1900;
// The targets of miniupnpc's own search, in its order; all but the last
// name a gateway.
constexpr std::string_view kSearchTargets[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                              "urn:schemas-upnp-org:service:WANIPConnection:1",
                                              "urn:schemas-upnp-org:service:WANPPPConnection:1", "upnp:rootdevice"};
// Bounds the answers kept, and with them the descriptions fetched later.
constexpr std::size_t kMaxAnswers = 16;
constexpr std::size_t kMaxLocationLength = 256;
// The longest single wait in the search, and so about how long a called-off run goes unnoticed
// there.
constexpr auto kCallOffPoll = 100ms;

// curl's global setup must run once per process, whichever request comes first.
std::once_flag g_curl_init;

// A deadline already past gives 0 rather than a negative number, which poll would take as an
// endless wait. The upper clamp keeps the value within an int.
int millis_until(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1'000'000));
}

// Folds ASCII letters only, so the locale has no influence on header names.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An http:// URL of printable ASCII, short enough for miniupnpc's fields.
bool usable_location(std::string_view url) {
  if (url.size() > kMaxLocationLength || !url.starts_with("http://") || url.size() <= 7) return false;
  return std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// LOCATION and ST of an answer to an M-SEARCH; none for anything else.
std::optional<SsdpAnswer> parse_ssdp_answer(std::string_view datagram) {
  std::size_t at = datagram.find("\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view status = datagram.substr(0, at);
  if (!status.starts_with("HTTP/1.") || status.find(" 200") == std::string_view::npos) return std::nullopt;
  SsdpAnswer answer;
  // `at` stands on the line break that ended the previous line, so the next line starts two
  // characters on. A last line without a line break is still read, and then ends the loop.
  while (at + 2 < datagram.size()) {
    const std::size_t begin = at + 2;
    at = datagram.find("\r\n", begin);
    const std::string_view line = datagram.substr(begin, at == std::string_view::npos ? std::string_view::npos : at - begin);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = trim_whitespace(line.substr(0, colon));
      const std::string_view value = trim_whitespace(line.substr(colon + 1));
      if (equals_ignoring_case(name, "location")) answer.location = std::string(value);
      if (equals_ignoring_case(name, "st")) answer.search_target = std::string(value);
    }
    if (at == std::string_view::npos) break;
  }
  // A usable location is required, a search target is not; an answer without one is kept but does
  // not count as a gateway.
  if (!usable_location(answer.location)) return std::nullopt;
  return answer;
}

bool is_loopback_ipv4(const std::string& dotted) {
  in_addr v4{};
  return ::inet_pton(AF_INET, dotted.c_str(), &v4) != 1 || (ntohl(v4.s_addr) >> 24) == 127 || v4.s_addr == 0;
}

// True for an http:// URL whose host is exactly `host` (a dotted IPv4
// address), as curl reads the URL (user info and port aside); any other
// spelling of an address is another host.
bool url_on_host(const std::string& url, const std::string& host) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* found = nullptr;
  // If the first read fails the second is not tried, and the pointers may still be null; curl_free
  // accepts that.
  const bool read = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                    curl_url_get(parsed.get(), CURLUPART_HOST, &found, 0) == CURLUE_OK;
  const bool same = read && std::string_view(scheme) == "http" && std::string_view(found) == host;
  curl_free(scheme);
  curl_free(found);
  return same;
}

// The search stops one short of the end, because the last target, upnp:rootdevice, is answered by
// any UPnP device.
bool names_gateway(const SsdpAnswer& answer) {
  return std::find(std::begin(kSearchTargets), std::end(kSearchTargets) - 1, answer.search_target) !=
         std::end(kSearchTargets) - 1;
}

std::string errno_text() { return std::strerror(errno); }

// What the two curl callbacks share with router_request. It holds only a pointer to the limit,
// which must outlive the transfer.
struct Transfer {
  std::string body;
  bool too_large = false;
  const RunLimit* limit = nullptr;
};

// Taking fewer bytes than offered makes curl abort with a general write error, so too_large
// records the real reason. The check comes before the append, so the body never exceeds the cap.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer->body.size() + n > kRouterReplyCap) {
    transfer->too_large = true;
    return 0;
  }
  transfer->body.append(data, n);
  return n;
}

// curl calls this throughout the transfer, and a nonzero result aborts it. This is how a
// called-off run ends a request that is still waiting.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->limit->called_off() ? 1 : 0;
}

struct HttpReply {
  long status = 0;
  std::string body;
};

struct SoapRequest {
  std::string body;
  std::string action_header;  // SOAPAction: "<service>#<action>"
};

// 3000 ms reads "3 s" and 1500 ms reads "1.5 s".
std::string seconds_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return fmt::format("{} s", span.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(span.count()) / 1000.0);
}

// A GET (or, with `soap`, a POST) on the LAN: plain http, no proxy, no
// redirect, capped, ended by its own deadline (`own`) or the run's.
Result<HttpReply> router_request(const std::string& url, const SoapRequest* soap, const RunLimit& limit,
                                 std::chrono::milliseconds own = kRouterRequestTimeout) {
  if (limit.over()) return std::unexpected(limit.why());
  // Done before the first handle is made, since curl_easy_init would otherwise do the global setup
  // itself, outside the once flag.
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return std::unexpected(std::string("curl init failed"));
  CURL* c = handle.get();
  const auto end = limit.step_end(own);
  Transfer transfer;
  transfer.limit = &limit;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The star exempts every host, which overrides proxies set in the environment as well.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // curl reads a timeout of 0 as no timeout, so a deadline that has just passed becomes 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(1, millis_until(end))));
  // Refuses a reply whose announced length is over the cap; collect catches one that announces no
  // length.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kRouterReplyCap));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "qeln/0.4.5 UPnP/1.1");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (soap) {
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: text/xml; charset=\"utf-8\"");
    list = curl_slist_append(list, soap->action_header.c_str());
    // An empty Expect removes the header curl may add to a POST, and with it the wait for a "100
    // Continue".
    list = curl_slist_append(list, "Expect:");
    headers.reset(list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    // curl does not copy these bytes, so the request must stay alive until the transfer is done.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, soap->body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(soap->body.size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The size is checked first, because an overlong reply shows up only as a write error. Next
    // comes the end of the whole run, and only then this request's own timeout, so the message
    // names the limit that was really hit.
    if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(fmt::format("the reply is larger than {} bytes", kRouterReplyCap));
    }
    if (limit.over() || (rc == CURLE_OPERATION_TIMEDOUT && limit.ran_out_at(end))) {
      return std::unexpected(limit.why());
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return std::unexpected("no complete reply within " + seconds_text(own));
    }
    return std::unexpected(outside_text(error_buffer[0] ? error_buffer : curl_easy_strerror(rc)));
  }
  HttpReply reply;
  // Any HTTP status counts as a reply here. The callers judge it, since a SOAP fault arrives with
  // status 500 and a body worth reading.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(transfer.body);
  return reply;
}

// "a<b&c" becomes "a&lt;b&amp;c". Apostrophes pass unchanged, so the result suits element text and
// attributes in double quotes, not in single ones.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

// Owns the linked list that miniupnpc's parser allocates. A copy would free the same nodes twice,
// so copying is ruled out.
struct NameValues {
  NameValueParserData data{};
  explicit NameValues(const std::string& body) { ParseNameValue(body.data(), static_cast<int>(body.size()), &data); }
  NameValues(const NameValues&) = delete;
  NameValues& operator=(const NameValues&) = delete;
  ~NameValues() { ClearNameValueList(&data); }
  // None means the element is absent; an element found with an empty value gives an empty string.
  std::optional<std::string> get(const char* name) {
    const char* value = GetValueFromNameValueList(&data, name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

// True when the body holds an element of that name (any namespace prefix),
// as the envelope of a carried-out action does.
bool names_response(std::string_view body, std::string_view name) {
  // In "<u:AddPortMappingResponse xmlns" the match is preceded by a colon, so the scan steps back
  // over "u" and finds "<". The closing tag has "/" there and does not count, nor does a longer
  // name that merely begins the same way, because a space, "/" or ">" must follow. A failed match
  // moves on to the next occurrence.
  for (std::size_t at = body.find(name); at != std::string_view::npos; at = body.find(name, at + 1)) {
    const std::size_t after = at + name.size();
    if (after >= body.size() || std::string_view(" \t\r\n/>").find(body[after]) == std::string_view::npos) continue;
    std::size_t start = at;
    if (start > 0 && body[start - 1] == ':') {
      --start;
      while (start > 0 && (std::isalnum(static_cast<unsigned char>(body[start - 1])) || body[start - 1] == '_' ||
                           body[start - 1] == '-' || body[start - 1] == '.')) {
        --start;
      }
    }
    if (start > 0 && body[start - 1] == '<') return true;
  }
  return false;
}

}  // namespace

std::string upnp_error_text(int code) {
  const char* text = strupnperror(code);
  if (text == nullptr) return fmt::format("error {}", code);
  return outside_text(fmt::format("{} (error {})", text, code));
}

// Sends one M-SEARCH per target from a single socket and gathers the unicast answers until the
// window closes, the run is called off or a gateway answers.
Result<std::vector<SsdpAnswer>> ssdp_search(std::chrono::milliseconds window, const RunLimit& limit) {
  if (limit.over()) return std::unexpected(limit.why());
  const Descriptor sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected("socket: " + errno_text());
  // Lets the search cross one router at most.
  const unsigned char ttl = 2;
  ::setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  // Port 0 lets the kernel choose a free port; devices answer to the port the search came from.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::unexpected("bind: " + errno_text());
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kSsdpPort);
  ::inet_pton(AF_INET, kSsdpGroup, &group.sin_addr);
  // MX, the longest delay a device may take before answering, in whole seconds from 1 to 5: a
  // window of 500 ms gives 1 and one of 2500 ms gives 2.
  const auto seconds = std::clamp<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(window).count(), 1, 5);
  bool sent = false;
  std::string send_error;
  for (std::string_view target : kSearchTargets) {
    const std::string request = fmt::format(
        "M-SEARCH * HTTP/1.1\r\nHOST: {}:{}\r\nST: {}\r\nMAN: \"ssdp:discover\"\r\nMX: {}\r\n\r\n", kSsdpGroup,
        kSsdpPort, target, seconds);
    if (::sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                 sizeof group) == static_cast<ssize_t>(request.size())) {
      // One search sent is enough to go on; an error is returned only when all of them failed.
      sent = true;
    } else {
      send_error = errno_text();
    }
  }
  if (!sent) return std::unexpected("sending the search failed: " + send_error);

  const auto end = limit.step_end(window);
  std::vector<SsdpAnswer> answers;
  char buffer[2048];
  while (Clock::now() < end && !limit.called_off()) {
    pollfd p{sock.get(), POLLIN, 0};
    // Waits in slices of at most 100 ms, so that the loop condition sees a called-off run well
    // before the window ends.
    const int ready = ::poll(&p, 1, std::min(millis_until(end), static_cast<int>(kCallOffPoll.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected("poll: " + errno_text());
    if (ready == 0) continue;
    sockaddr_in sender{};
    socklen_t sender_size = sizeof sender;
    const ssize_t n =
        ::recvfrom(sock.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (n <= 0 || sender.sin_family != AF_INET) continue;
    auto answer = parse_ssdp_answer(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!answer) continue;
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sender.sin_addr, dotted, sizeof dotted);
    answer->from = dotted;
    // A device may answer several targets with the same location; its description need be fetched
    // only once.
    const bool known = std::any_of(answers.begin(), answers.end(),
                                   [&](const SsdpAnswer& a) { return a.location == answer->location; });
    if (!known && answers.size() < kMaxAnswers) answers.push_back(*answer);
    // A gateway is what the search is for, so the rest of the window is not waited out.
    if (names_gateway(*answer)) break;
  }
  // Calling off discards even the answers already received. Running out of time is an error only
  // if there are none.
  if (limit.called_off()) return std::unexpected(limit.why());
  if (answers.empty() && limit.ran_out_at(end)) return std::unexpected(limit.why());
  if (answers.empty()) return std::unexpected(std::string("no UPnP device answered"));
  // Gateways first, each in the order it answered.
  std::stable_partition(answers.begin(), answers.end(), names_gateway);
  return answers;
}

// Tries the answers in order and returns the first gateway that passes. Failures do not stop the
// search; the first one is kept, since the answers at the front are the likeliest gateways and
// their problem tells the most.
Result<GatewayService> find_gateway(const std::vector<SsdpAnswer>& answers, const RunLimit& limit) {
  std::string first_problem;
  for (const SsdpAnswer& answer : answers) {
    if (is_loopback_ipv4(answer.from)) {
      if (first_problem.empty()) first_problem = fmt::format("a UPnP answer came from a loopback address ({})", answer.from);
      continue;
    }
    // The location is whatever the device wrote, so it must name the address the answer came from
    // before anything is fetched.
    if (!url_on_host(answer.location, answer.from)) {
      if (first_problem.empty()) {
        first_problem = fmt::format("the UPnP answer from {} names its description on another host ({})", answer.from,
                                    outside_text(answer.location));
      }
      continue;
    }
    auto reply = router_request(answer.location, nullptr, limit);
    std::string problem;
    if (!reply) {
      problem = reply.error();
    } else if (reply->status != 200) {
      problem = fmt::format("HTTP status {}", reply->status);
    } else {
      IGDdatas data{};
      parserootdesc(reply->body.data(), static_cast<int>(reply->body.size()), &data);
      if (data.first.servicetype[0] != '\0' && data.first.controlurl[0] != '\0') {
        UPNPUrls urls{};
        // The control URL is often only a path in the description; this completes it from the
        // location.
        GetUPNPUrls(&urls, &data, answer.location.c_str(), 0);
        // Both texts are copied into the service before FreeUPNPUrls releases the originals.
        GatewayService service{urls.controlURL ? urls.controlURL : "", data.first.servicetype};
        FreeUPNPUrls(&urls);
        // Checked again, because a description may name a full URL of its own on some other host.
        if (!service.control_url.empty() && url_on_host(service.control_url, answer.from)) return service;
        if (!service.control_url.empty()) {
          if (first_problem.empty()) {
            first_problem = fmt::format("the gateway at {} names its control URL on another host ({})", answer.from,
                                        outside_text(service.control_url));
          }
          continue;
        }
      }
      if (first_problem.empty()) first_problem = "a UPnP device answered, but it is not an Internet Gateway Device";
      continue;
    }
    if (first_problem.empty()) {
      first_problem = fmt::format("the device description from {} could not be read: {}", outside_text(answer.location),
                                  problem);
    }
    // With the run over, each further request would fail at once, so the remaining answers are
    // left.
    if (limit.over()) break;
  }
  return std::unexpected(first_problem.empty() ? std::string("no UPnP device answered") : first_problem);
}

// Succeeds only when the reply has no errorCode, has status 200 and holds the action's response
// element. The result maps the element names of the reply to their values.
std::expected<std::map<std::string, std::string>, SoapError> soap_action(
    const GatewayService& gateway, std::string_view action, const SoapArgs& args, const RunLimit& limit,
    std::chrono::milliseconds own) {
  std::string inner;
  // Values are escaped but names go in as they are, so the names must be valid XML element names.
  for (const auto& [name, value] : args) inner += fmt::format("<{0}>{1}</{0}>", name, xml_escaped(value));
  SoapRequest request;
  request.body = fmt::format(
      "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:{0} xmlns:u=\"{1}\">{2}</u:{0}>"
      "</s:Body></s:Envelope>\r\n",
      action, xml_escaped(gateway.service_type), inner);
  request.action_header = fmt::format("SOAPAction: \"{}#{}\"", gateway.service_type, action);
  auto reply = router_request(gateway.control_url, &request, limit, own);
  // The flag is set for this failure alone, where no reply could be read; the errors below all
  // come from an answer of the router.
  if (!reply) return std::unexpected(SoapError{reply.error(), 0, true});
  NameValues values(reply->body);
  // Looked at before the HTTP status, since a fault comes with status 500 and its code says more
  // than that number.
  if (auto code = values.get("errorCode")) {
    auto number = parse_unsigned_decimal(trim_whitespace(*code), 9999);
    if (!number) return std::unexpected(SoapError{fmt::format("the router answered error \"{}\"", outside_text(*code))});
    return std::unexpected(SoapError{upnp_error_text(static_cast<int>(*number)), static_cast<int>(*number)});
  }
  if (reply->status != 200) return std::unexpected(SoapError{fmt::format("HTTP status {}", reply->status)});
  // A reply of 200 with anything else in it (garbage, an empty body) did
  // not say the action was carried out.
  if (!names_response(reply->body, std::string(action) + "Response")) {
    return std::unexpected(SoapError{fmt::format("the router's answer is no {}Response", action)});
  }
  std::map<std::string, std::string> out;
  // If a name occurs more than once, emplace keeps the value met first in the list.
  for (NameValue* it = values.data.l_head; it != nullptr; it = it->l_next) out.emplace(it->name, it->value);
  return out;
}

// Has three outcomes: an entry, an empty optional when the router says that none exists for the
// port, and an error when the question was not answered.
std::expected<std::optional<PortEntry>, SoapError> port_mapping_entry(const GatewayService& gateway,
                                                                      std::uint16_t port, const RunLimit& limit,
                                                                      std::chrono::milliseconds own) {
  auto entry = soap_action(gateway, "GetSpecificPortMappingEntry",
                           {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", "TCP"}},
                           limit, own);
  if (!entry) {
    if (entry.error().upnp_error == kUpnpNoSuchEntry) return std::optional<PortEntry>{};
    return std::unexpected(entry.error());
  }
  PortEntry out;
  if (const auto found = entry->find("NewInternalClient"); found != entry->end()) {
    const std::string_view client = trim_whitespace(found->second);
    // A blank client leaves the field unset, so an entry can exist without one.
    if (!client.empty()) out.internal_client = std::string(client);
  }
  if (const auto found = entry->find("NewPortMappingDescription"); found != entry->end()) {
    out.description = found->second;
  }
  if (const auto found = entry->find("NewLeaseDuration"); found != entry->end()) {
    // The bound is the largest 32-bit value, so the cast loses nothing. A lease that cannot be
    // read leaves the field at its default and does not fail the query.
    if (auto seconds = parse_unsigned_decimal(trim_whitespace(found->second), 0xFFFFFFFFu)) {
      out.lease_seconds = static_cast<std::uint32_t>(*seconds);
    }
  }
  return out;
}

}  // namespace qeln::desktop
