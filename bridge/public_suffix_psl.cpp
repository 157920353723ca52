// Public suffixes as libpsl knows them, from the system's list (the
// publicsuffix package) where it is installed, else the library's own copy.
#include <libpsl.h>

#include <memory>

#include "bridge/origin_policy.h"

namespace ordelin::bridge {

namespace {

struct PslFree {
    void operator()(psl_ctx_t* p) const { psl_free(p); }
};

// Loaded once: the list does not change while a policy is read.
const psl_ctx_t* List() {
    static const std::unique_ptr<psl_ctx_t, PslFree> LOADED(psl_latest(nullptr));
    if (LOADED) return LOADED.get();
    return psl_builtin();
}

}  // namespace

std::optional<bool> IsPublicSuffix(const std::string& domain) {
    const psl_ctx_t* list = List();
    if (list == nullptr) return std::nullopt;
    // Private suffixes (github.io and the like) count: anyone may hold a name
    // under them. So does the list's implicit "*" rule for unknown top levels.
    return psl_is_public_suffix2(list, domain.c_str(), PSL_TYPE_ANY) != 0;
}

}  // namespace ordelin::bridge
