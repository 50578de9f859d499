/*
 * Hands serialization to nlohmann-json: indent -1 means compact, and the replace handler prevents
 * throwing.
 */
#include "json_writer.h"

#include <nlohmann/json.hpp>

namespace models::json {

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false,
                    nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace models::json
