// Writes the API document to standard output, for the outside linter and schema checks.
#include "service/web/routes/api_router.hpp"

#include <iostream>

int main() {
    std::cout << kestrino::service::web::routes::api_document().dump(2) << '\n';
    return 0;
}
