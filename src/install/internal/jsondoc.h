// Typed reading of the JSON documents the publishers serve: keys that are
// not asked for are ignored, a missing key or a null leaves the field as it
// was, a value of the wrong type is an error.
//
// Every function takes either document type (both are instantiated in
// jsondoc.cc): Json, or OrderedJson for documents whose member order carries
// meaning (PaperMC lists its version groups newest first in an object).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/result.h"

namespace hv::install::internal::jsondoc {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses a whole document; the parser's complaint is the error's text.
template <class J = Json>
Result<J> Parse(std::string_view bytes);

// "json: cannot unmarshal <kind of v> into <what>".
template <class J>
Error Mismatch(const J& v, std::string_view what);

// `what` names the document in messages ("version manifest"). A null passes.
template <class J>
Error ExpectObject(const J& v, std::string_view what);
template <class J>
Error ExpectArray(const J& v, std::string_view what);

// obj[key] into *out, when obj is an object holding the key with a non-null
// value. A value of another type: "json: cannot unmarshal <type> into
// field <key> of type <string|bool|int64>".
template <class J>
Error ReadString(const J& obj, std::string_view key, std::string* out);
template <class J>
Error ReadBool(const J& obj, std::string_view key, bool* out);
template <class J>
Error ReadInt(const J& obj, std::string_view key, int64_t* out);

// obj[key] when it is present and not null; nullptr otherwise.
template <class J>
const J* Member(const J& obj, std::string_view key);

}  // namespace hv::install::internal::jsondoc
