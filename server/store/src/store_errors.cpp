#include "store/store_errors.h"

namespace server {

Error unavailable_error(std::string detail) {
  return make_error("database unavailable: " + std::move(detail), ErrorKind::unavailable);
}

}  // namespace server
