// Typed reading of the JSON documents the publishers serve: keys that are
// not asked for are ignored, a missing key or a null leaves the field as it
// was, a value of the wrong type is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/result.h"

namespace hv::install::internal::jsondoc {

using Json = nlohmann::json;

// Parses a whole document; the parser's complaint is the error's text.
Result<Json> Parse(std::string_view bytes);

// `what` names the document in messages ("version manifest").
Error ExpectObject(const Json& v, std::string_view what);
Error ExpectArray(const Json& v, std::string_view what);

// obj[key] into *out, when obj is an object holding the key with a non-null
// value. A value of another type: "json: cannot unmarshal <type> into
// field <key> of type <string|int64>".
Error ReadString(const Json& obj, std::string_view key, std::string* out);
Error ReadInt(const Json& obj, std::string_view key, int64_t* out);

// obj[key] when it is present and not null; nullptr otherwise.
const Json* Member(const Json& obj, std::string_view key);

}  // namespace hv::install::internal::jsondoc
