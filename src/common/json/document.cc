/*
 * Compiles the one shared copy of the nlohmann::basic_json<> members that document.h declares
 * extern.
 */
#include "common/json/document.h"

template class nlohmann::basic_json<>;
