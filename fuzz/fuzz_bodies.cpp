// libFuzzer target for the request bodies the HTTP routes read: arbitrary
// bytes as the body of every route that has one, each read into its own
// record the way its handler reads it. A body that does not read must give
// a positioned message and an error reply that is itself valid JSON.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ledger/json.h"
#include "ledger/ledger_json.h"
#include "ledger/text.h"
#include "profile/bundle.h"
#include "rpc/guards.h"
#include "rpc/pipeline.h"
#include "rpc/profile_bodies.h"
#include "rpc/transfer_routes.h"

namespace {

using qeln::fuzz::require;

void check_error_reply(const std::string& reader_error) {
  require(reader_error.find(" at line ") != std::string::npos);
  for (const std::string& reply : {qeln::invalid_json_body(reader_error), qeln::invalid_json_error_body(reader_error)}) {
    require(qeln::json_has_error_key(reply));
  }
}

template <class Record, class Then>
void read_as(std::string_view body, Then then) {
  auto request = qeln::read_request_body<Record>(body);
  if (!request) {
    check_error_reply(request.error());
    return;
  }
  then(*request);
}

template <class Record>
void read_as(std::string_view body) {
  read_as<Record>(body, [](const Record&) {});
}

void check_amount(double coins) {
  const std::uint64_t units = qeln::coins_to_base_units(coins);
  if (!(coins > 0)) require(units == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  read_as<qeln::ProfileSignupRequest>(body);
  read_as<qeln::ProfileLoginRequest>(body);
  read_as<qeln::ProfileRecoveryLoginRequest>(body);
  read_as<qeln::ProfilePrivateKeyLoginRequest>(body);
  read_as<qeln::ProfileExportRequest>(body);
  read_as<qeln::ProfileExportKeyRequest>(body);
  read_as<qeln::ProfileExportRecoveryRequest>(body);
  read_as<qeln::ProfileChangePasswordRequest>(body);
  read_as<qeln::ProfileImportRequest>(body, [](const qeln::ProfileImportRequest& request) {
    // The bundle as a text inside the body is read as a bundle of its own.
    if (request.bundle || !request.bundle_json) return;
    auto bundle = qeln::parse_profile_bundle(*request.bundle_json);
    if (!bundle) require(bundle.error().find(" at line ") != std::string::npos);
  });
  read_as<qeln::SendTxRequest>(body, [](const qeln::SendTxRequest& request) { check_amount(request.amount_qeln); });
  read_as<qeln::ProfileSendTxRequest>(body,
                                      [](const qeln::ProfileSendTxRequest& request) { check_amount(request.amount_qeln); });
  // The raw transaction route reads the body as text, invalid bytes replaced.
  const std::string text = qeln::utf8_lossy(body);
  require(qeln::is_valid_utf8(text));
  auto tx = qeln::parse_transaction_json(text);
  if (!tx) require(tx.error().find(" at line ") != std::string::npos);
  return 0;
}
