#include "service/web/openapi/docs_page.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrino::service::web::openapi {
namespace {

struct AssetCase {
    const char* name;
    const char* content_type;
    const char* holds;  // a text the file must contain
};

const AssetCase kAssets[] = {
    {"", "text/html; charset=utf-8", "<script src=\"swagger-ui-bundle.js\"></script>"},
    {"index.html", "text/html; charset=utf-8", "<link rel=\"stylesheet\" href=\"swagger-ui.css\">"},
    {"", "text/html; charset=utf-8", "url: \"/docs/openapi.json\""},
    {"swagger-ui-bundle.js", "text/javascript; charset=utf-8", "SwaggerUIBundle"},
    {"swagger-ui.css", "text/css; charset=utf-8", ".swagger-ui"},
    {"LICENSE", "text/plain; charset=utf-8", "Apache License"},
    {"swagger-ui-bundle.js.LICENSE.txt", "text/plain; charset=utf-8", "@license"},
};

TEST(DocsPage, ServesThePageAndTheBuiltInSwaggerUiFiles) {
    for (const auto& c : kAssets) {
        SCOPED_TRACE(c.name);
        const auto asset = docs_asset(c.name);
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(asset->content_type, c.content_type);
        EXPECT_NE(asset->body.find(c.holds), std::string_view::npos);
    }
    // Everything the page loads is relative to it: no other host is named.
    EXPECT_EQ(docs_asset("")->body.find("//"), std::string_view::npos);
    // The whole bundle is there, not a prefix of it.
    EXPECT_GT(docs_asset("swagger-ui-bundle.js")->body.size(), 1'000'000u);
}

TEST(DocsPage, OtherNamesHaveNoFile) {
    for (const char* name :
         {"openapi.json", "index", "../LICENSE", "/", "swagger-initializer.js", "swagger-ui-bundle.js.map", "SWAGGER-UI.CSS"})
        EXPECT_FALSE(docs_asset(name).has_value()) << name;
}

}  // namespace
}  // namespace kestrino::service::web::openapi
