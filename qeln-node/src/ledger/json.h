#pragma once
// The project's JSON module: one writer (json_writer.h), one strict reader
// (json_reader.h), typed records and tagged enums read and written without a
// tree (json_record.h), and a generic sorted-key value (json_value.h).
//
//   auto tx = json::parse<Transaction>(text);        // Result<Transaction>
//   std::string s = json::to_json(tx, json::Style::pretty);

#include "ledger/json_reader.h"
#include "ledger/json_record.h"
#include "ledger/json_value.h"
#include "ledger/json_writer.h"
#include "ledger/u128.h"
