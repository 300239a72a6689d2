#pragma once
// nlohmann-json's document type, nlohmann::json, whose members are compiled once, in this
// library (document.cc), instead of in every file that handles a document: include this header
// instead of <nlohmann/json.hpp>.
#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
