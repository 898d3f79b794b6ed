// Lists what Windows Installer has installed of one upgrade code, one
// product a line: "<product code> <version> <machine|user>" (the context it
// is installed in). Usage: msi_products_helper <upgrade code>. Exits 0
// (also when nothing is installed), 1 when the query fails, 2 on bad use.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <msi.h>

#include <cstdio>
#include <string>

namespace {

// The product's version text in `context`, or "" when it is not installed
// there.
std::string VersionIn(const char* product, MSIINSTALLCONTEXT context) {
  char version[64] = {};
  DWORD size = sizeof version;
  if (::MsiGetProductInfoExA(product, nullptr, context, "VersionString", version, &size) != ERROR_SUCCESS) {
    return "";
  }
  return version;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: msi_products_helper <upgrade code>\n");
    return 2;
  }
  std::string upgrade_code = argv[1];
  if (upgrade_code.front() != '{') upgrade_code = "{" + upgrade_code + "}";
  for (DWORD i = 0;; ++i) {
    char product[39] = {};
    UINT r = ::MsiEnumRelatedProductsA(upgrade_code.c_str(), 0, i, product);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) {
      std::fprintf(stderr, "MsiEnumRelatedProducts: error %u\n", r);
      return 1;
    }
    std::string version = VersionIn(product, MSIINSTALLCONTEXT_MACHINE);
    const char* context = "machine";
    if (version.empty()) {
      version = VersionIn(product, MSIINSTALLCONTEXT_USERUNMANAGED);
      context = "user";
    }
    std::printf("%s %s %s\n", product, version.empty() ? "?" : version.c_str(), context);
  }
  return 0;
}
