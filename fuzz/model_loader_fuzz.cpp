// The model file loader on arbitrary files: each input is parsed as a model document and loaded
// into a fresh engine application with the engine's own managers, which is then freed. No input
// may crash or leak, and every refused model must say why in the engine log.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hmi/hm_application.h"
#include "hmi/model/hm_parser.h"
#include "platform/xml/ezxml.h"
#include "tests/hmi/hm_model_fixture.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    int result;
    int messages;
};

void count(hm_application_t*, int32_t, const char*, void* data) {
    ++static_cast<Input*>(data)->messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size, 0, 0};
    hm_application_t* app = hmf_create([&in](hm_application_t* a) {
        hm_register_log_cb(a, count, &in, nullptr);
        char err[160];
        ezxml_t root =
            ezxml_parse_str(reinterpret_cast<const char*>(in.data), in.size, err, sizeof err);
        if (!root) {
            // The document parser's reason is what the loader reports for a file.
            hme_app_log(a, 0, "Model is not valid XML: %s", err);
            in.result = -1;
            return -1;
        }
        in.result = hm_parser_load(a, root);
        ezxml_free(root);
        return in.result;
    });
    if (in.result != 0 && in.messages == 0)
        abort();  // a refusal without a message
    hm_application_free(app);
    return 0;
}
