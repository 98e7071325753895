// Wallet and transfer commands: make and show key pairs, write and read
// wallet files, show a balance, build and sign a one-input transfer.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "ledger/chain.h"
#include "ledger/chain_file.h"
#include "ledger/coin_select.h"
#include "ledger/consensus.h"
#include "ledger/crypto.h"
#include "ledger/files.h"
#include "ledger/json.h"
#include "ledger/ledger_json.h"
#include "ledger/panic.h"
#include "ledger/transaction.h"
#include "ledger/wallet.h"
#include "node/commands.h"

namespace qeln {
namespace {

// Joins the failed step and its detail as "step: detail" and ends through panic. Since it never
// returns, callers may use the checked value on the next line without a branch of their own.
[[noreturn]] void fail(std::string_view message, std::string_view details) {
  panic(fmt::format("{}: {}", message, details));
}

// The wallet file text: five lines, no final line feed, values unescaped.
Secret wallet_file_text(const KeyPair& keys, std::string_view address) {
  Secret text;
  // The pieces are views, appended one by one into the Secret, so the private key is never joined
  // into an ordinary string here. The spaces inside the literals belong to the file format: six
  // before each member, four before the closing brace.
  for (const std::string_view piece : {std::string_view("{\n      \"private_key\": \""), keys.private_key.view(),
                                       std::string_view("\",\n      \"public_key\": \""),
                                       std::string_view(keys.public_key), std::string_view("\",\n      \"address\": \""),
                                       address, std::string_view("\"\n    }")}) {
    text.append(piece);
  }
  return text;
}

// Creates `path` (mode 0600) holding exactly `content`, never over an
// existing file: the text goes to a private temporary sibling first, which
// is then linked under the final name (an atomic create-if-absent), so a
// crash leaves either no wallet or a whole one.
IoStatus write_new_secret_file(const std::filesystem::path& path, std::string_view content) {
  // A bare name such as "wallet.json" has no parent path, so "." stands in for it. The temporary
  // file must share the target's folder, because a hard link cannot cross file systems.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // For "keys/w.json" the template is "keys/.w.json.XXXXXX". mkstemp replaces the six X's in
  // place, so afterwards this string holds the real temporary name that link and unlink need.
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());  // created 0600
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  IoStatus written = write_fd_fully(fd, content);
  // The content must reach the device before the final name appears, or a crash could leave a
  // named but incomplete wallet. Each later step runs only while `written` still holds, which
  // keeps the first error.
  if (written && ::fsync(fd) != 0) written = std::unexpected(io_error_from_errno(errno));
  // close stands first in the condition so that the descriptor is released even after a failed
  // write; its own error counts only when nothing failed earlier.
  if (::close(fd) != 0 && written) written = std::unexpected(io_error_from_errno(errno));
  if (written && ::link(temp.c_str(), path.c_str()) != 0) {
    // Saved at once, since any later library call may change errno.
    const int err = errno;
    if (err == EEXIST) {
      written = std::unexpected(IoError{IoErrorKind::already_exists,
                                        "dosya zaten var; icindeki anahtar kaybolmasin diye uzerine yazilmadi"});
    } else {
      written = std::unexpected(io_error_from_errno(err));
    }
  }
  ::unlink(temp.c_str());
  // Success and failure both drop the temporary name; after a successful link the file lives on
  // under its final name. Syncing the folder then makes that new directory entry durable.
  if (written) written = sync_folder(folder);
  return written;
}

// Standard unsigned integer syntax: digits with an optional leading "+".
Result<std::uint64_t> parse_amount(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  // A lone "+" leaves nothing and gets the same error as a letter. A minus sign or a decimal
  // point, as in "1.5", is refused in the loop.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying whether value * 10 + digit still fits. At 1844674407370955161 a
    // next digit 5 gives exactly UINT64_MAX, while 6 lowers the limit to 1844674407370955160 and
    // sets the flag. The loop runs on, so a bad character further along is reported in preference
    // to the overflow; the wrapped value is then discarded.
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return value;
}

WalletFile read_wallet_or_fail(const std::string& path) {
  auto wallet = load_wallet_file(path);
  if (!wallet) fail("Wallet dosyası okunamadı", wallet.error().message);
  return std::move(*wallet);
}

Chain load_chain_or_fail(const std::string& path) {
  auto chain = load_chain(path);
  if (!chain) fail("Chain dosyası yüklenemedi", chain.error().message);
  return std::move(*chain);
}

// The writer appends to `out` by reference, so the text is complete once the serializer returns.
// The signed transfer and the demo command share this form.
std::string pretty_transaction(const Transaction& tx) {
  std::string out;
  json::Writer writer(out, json::Style::pretty);
  serialize_transaction_pretty(tx, writer);
  return out;
}

int new_wallet() {
  KeyPair keys = generate_keypair();
  const std::string address = address_from_public_key(keys.public_key);
  const std::string rule = "══════════════════════════════";
  fmt::print("{}\n QELN Wallet\n{}\n", rule, rule);
  // Showing the new private key is this command's purpose: it is the only copy.
  fmt::print("Private Key: {}\nPublic Key : {}\nAddress    : {}\n", keys.private_key.view(), keys.public_key, address);
  // Pushes the key text out of the stdio buffer before the command reports success.
  std::fflush(stdout);
  return 0;
}

int save_wallet(const std::string& path) {
  KeyPair keys = generate_keypair();
  const std::string address = address_from_public_key(keys.public_key);
  // The temporary Secret lives until the end of this full statement, so the view into it stays
  // valid for the whole write. The success message and address are printed only after the file is
  // in place.
  const IoStatus saved = write_new_secret_file(path, wallet_file_text(keys, address).view());
  if (!saved) fail("Wallet dosyası kaydedilemedi", saved.error().message);
  fmt::print("✓ Wallet oluşturuldu: {}\nAddress: {}\n", path, address);
  return 0;
}

// Prints the address as the file states it; it is neither derived again from the public key nor
// checked. A file without a private key therefore still works here.
int wallet_address(const std::string& path) {
  const auto text = read_secret_file_utf8(path);
  if (!text) fail("Wallet dosyası okunamadı", text.error().message);
  json::Reader reader(text->view());
  reader.set_hide_found_strings(true);
  auto value = json::parse<json::Value>(reader);
  if (!value) fail("Wallet JSON parse edilemedi", value.error());
  // The document holds the private key too: it goes into a secret, which
  // wipes it.
  if (auto* object = value->get_if<json::Value::Object>()) {
    if (const auto key = object->find("private_key"); key != object->end()) {
      if (auto* key_text = key->second.get_if<std::string>()) const Secret dropped(std::move(*key_text));
    }
  }
  const json::Value* member = value->find("address");
  // A missing member and one that is not a string both end as a null pointer and share one error.
  const std::string* address = member != nullptr ? member->get_if<std::string>() : nullptr;
  if (address == nullptr) panic("Wallet içinde address bulunamadı");
  fmt::print("{}\n", *address);
  return 0;
}

int wallet_balance(const std::string& wallet_path, const std::string& chain_path) {
  const std::string address = read_wallet_or_fail(wallet_path).address;  // the key is not kept
  const Chain chain = load_chain_or_fail(chain_path);
  const std::uint64_t balance = address_balance(chain.utxos, address);
  // The integer line is exact; the conversion to double serves only the eight-decimal display
  // line.
  fmt::print("Address: {}\nBalance satoshi: {}\nBalance QELN: {:.8f}\n", address, balance,
             static_cast<double>(balance) / static_cast<double>(COIN));
  return 0;
}

// One input, chosen among the outputs the next block may spend (immature
// coinbases left out), paying at least the fee nodes admit.
int create_signed_tx(const std::string& wallet_path, const std::string& to, const std::string& amount_text,
                     const std::string& chain_path) {
  // Amount and recipient are checked before the wallet is read, so a mistyped argument ends the
  // command without loading the private key.
  const auto amount = parse_amount(amount_text);
  if (!amount) fail("Amount u64 olmalı", amount.error());
  // A mistyped address would burn the coins: only this network's addresses.
  if (auto valid = check_address(to); !valid) fail("Hedef adres kullanılamaz", "invalid recipient address: " + valid.error());
  WalletFile wallet = read_wallet_or_fail(wallet_path);
  const Chain chain = load_chain_or_fail(chain_path);

  const std::uint64_t fee = wallet_transfer_fee();
  // With blocks at heights 0 to 99, size() is 100, the height of the next block, which decides
  // what is mature. The same fee goes to selection and to the builder, so the chosen output covers
  // what the transfer spends.
  const auto input = select_single_input(chain.utxos, wallet.address, *amount, fee, chain.blocks.size());
  if (!input) {
    panic(input.error() == CoinSelectError::no_spendable_output ? "Wallet için uygun UTXO bulunamadı"
                                                                : "Yetersiz bakiye");
  }
  Transaction tx = build_single_input_transfer(*input, to, *amount, fee, wallet.address);
  // ':' or '|' in an address makes the signed text ambiguous; no node admits it.
  if (auto policy = check_output_address_policy(tx); !policy) {
    fail("Hedef adres kullanılamaz", policy.error());
  }
  // Signing comes last, once the outputs are settled and have passed the policy; changing the
  // transaction after this would no longer match the signed text.
  const Status signed_ok = sign_transaction_inputs(tx, wallet.private_key.view(), wallet.public_key);
  if (!signed_ok) fail("Transaction imzalanamadı", signed_ok.error());
  // The signed transaction is only printed; nothing here submits it to a node.
  fmt::print("{}\n", pretty_transaction(tx));
  return 0;
}

// Prints fixed sample values without reading a wallet or chain; the signature is the plain text
// "sig" and the public key is empty.
int print_demo_tx_json() {
  Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(TxInput{"abc", 0, "sig", ""});
  tx.outputs.push_back(TxOutput{1000, "qeln1bob"});
  tx.locktime = 0;
  fmt::print("{}\n", pretty_transaction(tx));
  return 0;
}

}  // namespace

CommandResult run_new_wallet(const CommandContext&, std::span<const std::string>) { co_return new_wallet(); }

CommandResult run_save_wallet(const CommandContext&, std::span<const std::string> values) {
  // The path is copied into the closure, so the job owns its argument and does not depend on the
  // span's storage while it runs.
  auto job = [path = values[0]] { return save_wallet(path); };
  co_return co_await run_blocking(std::move(job));
}

CommandResult run_wallet_address(const CommandContext&, std::span<const std::string> values) {
  auto job = [path = values[0]] { return wallet_address(path); };
  co_return co_await run_blocking(std::move(job));
}

CommandResult run_wallet_balance(const CommandContext& ctx, std::span<const std::string> values) {
  // The chain path is settled before the job starts: the second argument if given, else the
  // configured path.
  auto job = [wallet = values[0], chain = optional_value(values, 1, ctx.config.node.chain_path)] {
    return wallet_balance(wallet, chain);
  };
  co_return co_await run_blocking(std::move(job));
}

CommandResult run_create_signed_tx(const CommandContext& ctx, std::span<const std::string> values) {
  // Positions 0 to 2 are read without a length check, so the caller must supply wallet, recipient
  // and amount; only the chain path may be absent.
  auto job = [wallet = values[0], to = values[1], amount = values[2],
              chain = optional_value(values, 3, ctx.config.node.chain_path)] {
    return create_signed_tx(wallet, to, amount, chain);
  };
  co_return co_await run_blocking(std::move(job));
}

CommandResult run_print_demo_tx_json(const CommandContext&, std::span<const std::string>) {
  co_return print_demo_tx_json();
}

}  // namespace qeln
