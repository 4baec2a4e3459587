/*
 * Looks up the documentation page and its Swagger UI files in memory. The assembler block copies
 * each file into the binary at build time between two labels, the extern declarations make the
 * labels visible to C++, and docs_asset pairs them with names and content types. The views it
 * returns point at static data and stay valid while the program runs. A further file needs an
 * entry in all three places.
 */
#include "service/web/openapi/docs_page.hpp"

#include <array>

// Swagger UI's files, placed in the program's read-only data as they came in the package (the
// build fetches them into KESTRINO_SWAGGER_UI_DIR).
asm(".pushsection .rodata.kestrino_docs, \"a\"\n"
    ".global kestrino_docs_bundle_js_begin\n.global kestrino_docs_bundle_js_end\n"
    "kestrino_docs_bundle_js_begin:\n.incbin \"" KESTRINO_SWAGGER_UI_DIR "/swagger-ui-bundle.js\"\nkestrino_docs_bundle_js_end:\n"
    ".global kestrino_docs_css_begin\n.global kestrino_docs_css_end\n"
    "kestrino_docs_css_begin:\n.incbin \"" KESTRINO_SWAGGER_UI_DIR "/swagger-ui.css\"\nkestrino_docs_css_end:\n"
    ".global kestrino_docs_license_begin\n.global kestrino_docs_license_end\n"
    "kestrino_docs_license_begin:\n.incbin \"" KESTRINO_SWAGGER_UI_DIR "/LICENSE\"\nkestrino_docs_license_end:\n"
    ".global kestrino_docs_notice_begin\n.global kestrino_docs_notice_end\n"
    "kestrino_docs_notice_begin:\n.incbin \"" KESTRINO_SWAGGER_UI_DIR "/NOTICE\"\nkestrino_docs_notice_end:\n"
    ".global kestrino_docs_bundle_licenses_begin\n.global kestrino_docs_bundle_licenses_end\n"
    "kestrino_docs_bundle_licenses_begin:\n.incbin \"" KESTRINO_SWAGGER_UI_DIR
    "/swagger-ui-bundle.js.LICENSE.txt\"\nkestrino_docs_bundle_licenses_end:\n"
    ".popsection\n");

extern "C" {
// Labels rather than real arrays: only their addresses count, and an end label is one past the
// file's last byte. C linkage keeps the names unmangled, as the assembly spells them.
extern const char kestrino_docs_bundle_js_begin[], kestrino_docs_bundle_js_end[];
extern const char kestrino_docs_css_begin[], kestrino_docs_css_end[];
extern const char kestrino_docs_license_begin[], kestrino_docs_license_end[];
extern const char kestrino_docs_notice_begin[], kestrino_docs_notice_end[];
extern const char kestrino_docs_bundle_licenses_begin[], kestrino_docs_bundle_licenses_end[];
}

namespace kestrino::service::web::openapi {

namespace {

// Paths in the document are relative to its server "/api", so "Try it out" reaches the live API.
constexpr std::string_view kPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Kestrino API</title>
<link rel="stylesheet" href="swagger-ui.css">
</head>
<body>
<div id="swagger-ui"></div>
<script src="swagger-ui-bundle.js"></script>
<script>
window.ui = SwaggerUIBundle({
  url: "/docs/openapi.json",
  dom_id: "#swagger-ui",
  deepLinking: true,
  displayOperationId: true,
  presets: [SwaggerUIBundle.presets.apis],
  layout: "BaseLayout"
});
</script>
</body>
</html>
)";

// The labels must belong to the same file, begin first. A file from address 100 up to 350 gives
// 250 bytes. .incbin adds no terminating zero, so the result has to be used by its length and not
// as a C string.
std::string_view between(const char* begin, const char* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}

// Copying an entry copies views, not the file behind them.
struct NamedAsset {
    std::string_view name;
    DocsAsset asset;
};

}  // namespace

std::optional<DocsAsset> docs_asset(std::string_view name) {
    // These views are local, but they point at string literals, so a returned asset may keep them.
    constexpr std::string_view kHtml = "text/html; charset=utf-8";
    constexpr std::string_view kScript = "text/javascript; charset=utf-8";
    constexpr std::string_view kText = "text/plain; charset=utf-8";
    // Filled at run time, because the distance between two linker symbols is no constant
    // expression. The page links to its script and style sheet by relative name: loaded from
    // "/docs/" it asks for "/docs/swagger-ui.css", from "/docs" it would ask for
    // "/swagger-ui.css".
    const std::array<NamedAsset, 7> assets{{
        {"", {kHtml, kPage}},
        {"index.html", {kHtml, kPage}},
        {"swagger-ui-bundle.js", {kScript, between(kestrino_docs_bundle_js_begin, kestrino_docs_bundle_js_end)}},
        {"swagger-ui.css", {"text/css; charset=utf-8", between(kestrino_docs_css_begin, kestrino_docs_css_end)}},
        {"LICENSE", {kText, between(kestrino_docs_license_begin, kestrino_docs_license_end)}},
        {"NOTICE", {kText, between(kestrino_docs_notice_begin, kestrino_docs_notice_end)}},
        {"swagger-ui-bundle.js.LICENSE.txt",
         {kText, between(kestrino_docs_bundle_licenses_begin, kestrino_docs_bundle_licenses_end)}},
    }};
    // The comparison is exact, including case: "LICENSE" is found, "license" is not. The name is
    // never used as a path on disk.
    for (const auto& entry : assets)
        if (entry.name == name) return entry.asset;
    return std::nullopt;
}

}  // namespace kestrino::service::web::openapi
