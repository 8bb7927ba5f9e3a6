// The resource manager on real files: shared references and their keys, least-recently-used
// eviction under a 1 KB pool, dumping a reference that is still held, the background loader's
// "hme.resource_loaded" (also for a missing file) and its idling on virtual time, file names
// resolved against the model's folder, and files read through the unit's drive map.
#include "hmi/hm_resourcemgr.h"

#include <gtest/gtest.h>
#include <climits>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "hmi/hm_application.h"
#include "hmi/hm_fiomgr.h"
#include "hmi/hm_iomgr.h"
#include "platform/kernel/drive_map.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/frame/nvram_unit_root.h"
#include "tests/hmi/hm_model_fixture.h"
#include "tests/platform/wait_until.h"

namespace fs = std::filesystem;

namespace {

// The folder of the test's unit root: test files go beside it.
const std::string& dir() {
    static const std::string d = fs::path(testUnitRoot()).parent_path().string();
    return d;
}

// An application whose bundle is that folder: the files a model names are read from there.
hm_application_t* bundled(hm_application_t* app) {
    if (app) {
        free(app->directory);
        app->directory = strdup(dir().c_str());
    }
    return app;
}

std::string writeFile(const std::string& name, size_t bytes, char fill = 'x') {
    const std::string path = dir() + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, fill);
    return path;
}

// Images of the render double: the bytes' length as a square's side, so sizes are known.
struct Image {
    int w, h, shown_w = 0, shown_h = 0;
};

class ImageRender : public hm_rendermgr_t {
  public:
    int init(hm_application_t*, const char*) override { return 0; }
    void fini() override {}
    void* image_open(const uint8_t*, size_t length) override {
        ++opened;
        return new Image{static_cast<int>(length), 1};
    }
    void image_close(void* image) override {
        ++closed;
        delete static_cast<Image*>(image);
    }
    int image_size(const void* image, int* w, int* h) const override {
        *w = static_cast<const Image*>(image)->w;
        *h = static_cast<const Image*>(image)->h;
        return 0;
    }
    void image_set_display_size(void* image, int w, int h) override {
        static_cast<Image*>(image)->shown_w = w;
        static_cast<Image*>(image)->shown_h = h;
    }
    // Offers "error_event" when errors is set, recording (kind, message, subject).
    void* get_extension(const char* name) override {
        if (!errors || strcmp(name, "error_event") != 0)
            return nullptr;
        return reinterpret_cast<void*>(+[](hm_rendermgr_t* rm, int kind, const char* message,
                                           const char* subject) {
            static_cast<ImageRender*>(rm)->errors->push_back(
                std::to_string(kind) + " " + message + " " + fs::path(subject).filename().string());
        });
    }
    int opened = 0, closed = 0;
    std::vector<std::string>* errors = nullptr;
};

// A screen of one empty layer (the engine loop needs a default screen).
int build(hm_application_t* app) {
    hm_application_set_attributes(app, 100, 100, 0);
    hm_layer_t* l = hm_layer_create("L", app);
    hm_application_add_layer(app, l);
    hm_screen_t* s = hm_screen_create("S", app, 1);
    hm_screen_add_instance(s, hm_layer_instance_create(l, s, 0, 0));
    hm_application_add_screen(app, s);
    return 0;
}

// An image test's set-up: the render double, an application of that screen bundled in the test
// folder, and its resource manager.
struct ImageApp {
    ImageRender render;
    hm_application_t* app = bundled(hmf_create(build));
    hm_resourcemgr_t* rm = app ? app->managers->resource : nullptr;
    // What a request of an image at the given size (0: its own) passes: the render double.
    hm_resource_args_t args(int width = 0, int height = 0) {
        hm_resource_args_t a;
        a.width = width;
        a.height = height;
        a.render = &render;
        return a;
    }
};

std::vector<std::string> keys(hm_resourcemgr_t* rm, const char* pool) {
    std::vector<std::string> out;
    rm->walk_pool(
        pool,
        [](hm_resourcemgr_t*, const char* key, uint32_t, void* d) {
            static_cast<std::vector<std::string>*>(d)->push_back(key);
        },
        &out);
    return out;
}

// Keys are written by hand, not by printf: every shape of name and size keeps its own key and
// finds its reference again, also a name longer than the manager's key buffer on the stack.
TEST(HmResourceMgr, ImageKeysForEverySizeAndNameLengthFindTheirReferenceAgain) {
    ImageApp image;
    auto& [render, app, rm] = image;
    ASSERT_NE(app, nullptr);
    const std::string shortName = writeFile("img/k.png", 4);
    const std::string longName =
        writeFile("img/" + std::string(150, 'd') + "/" + std::string(150, 'f') + ".png", 5);
    const struct {
        const std::string* file;
        int w, h;
        std::string suffix;
    } cases[] = {
        {&shortName, 0, 0, ""},       {&shortName, 7, 0, ":7x0"},
        {&shortName, 0, -3, ":0x-3"}, {&shortName, INT_MIN, INT_MAX, ":-2147483648x2147483647"},
        {&longName, 0, 0, ""},        {&longName, 1000, 20, ":1000x20"},
    };
    std::vector<std::string> expected;
    std::vector<hm_resource_ref_t*> refs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix + " " + std::to_string(c.file->size()));
        hm_resource_args_t args = image.args(c.w, c.h);
        hm_resource_ref_t* first = rm->get_ref("image", c.file->c_str(), &args);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(rm->get_ref("image", c.file->c_str(), &args), first);
        refs.insert(refs.end(), {first, first});
        expected.push_back(*c.file + c.suffix);
    }
    EXPECT_EQ(render.opened, static_cast<int>(std::size(cases)));
    EXPECT_EQ(keys(rm, "image"), expected);
    for (auto* r : refs)
        rm->release_ref(r);
    hm_application_free(app);
}

TEST(HmResourceMgr, SameImageSharesOneReferenceAndAScaledOneHasItsOwnKey) {
    ImageApp image;
    auto& [render, app, rm] = image;
    ASSERT_NE(app, nullptr);
    const std::string file = writeFile("img/a.png", 40);
    hm_resource_args_t natural = image.args();
    hm_resource_ref_t* a = rm->get_ref("image", file.c_str(), &natural);
    hm_resource_ref_t* b = rm->get_ref("image", file.c_str(), &natural);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(render.opened, 1);
    hm_resource_args_t scaled = image.args(40, 20);
    hm_resource_ref_t* c = rm->get_ref("image", file.c_str(), &scaled);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    EXPECT_EQ(static_cast<Image*>(rm->get_data(c))->shown_w, 40);
    EXPECT_EQ(keys(rm, "image"), (std::vector<std::string>{file, file + ":40x20"}));
    for (auto* r : {a, b, c})
        rm->release_ref(r);
    EXPECT_EQ(rm->get_ref("image", "", &natural), nullptr);
    EXPECT_EQ(rm->get_ref("nopool", file.c_str(), &natural), nullptr);
    EXPECT_EQ(rm->get_ref("image", (dir() + "/missing.png").c_str(), &natural), nullptr);
    hm_application_free(app);
    EXPECT_EQ(render.closed, 2);
}

TEST(HmResourceMgr, EvictionUnderAOneKilobytePool) {
    hm_application_t* app = bundled(hmf_create(build, {"resource_mgr", "file_mem=1"}));
    ASSERT_NE(app, nullptr);
    hm_resourcemgr_t* rm = app->managers->resource;
    auto get = [&](const std::string& f) { return rm->get_ref("file_mem", f.c_str()); };
    const std::string a = writeFile("a", 100), b = writeFile("b", 600), c = writeFile("c", 300),
                      d = writeFile("d", 250), e = writeFile("e", 950),
                      big = writeFile("big", 1500);
    for (const std::string& f : {a, b, c})
        rm->release_ref(get(f));
    // 1000 bytes held; 250 more: first the oldest unused one at least as large (b, not a).
    rm->release_ref(get(d));
    EXPECT_EQ(keys(rm, "file_mem"), (std::vector<std::string>{a, c, d}));
    // A hit moves to the most recently used end.
    hm_resource_ref_t* held = get(a);
    EXPECT_EQ(keys(rm, "file_mem"), (std::vector<std::string>{c, d, a}));
    // 950 bytes: nothing is that large, so the unused ones go oldest first; a is held and stays,
    // and the rest cannot make room.
    EXPECT_EQ(get(e), nullptr);
    EXPECT_EQ(keys(rm, "file_mem"), (std::vector<std::string>{a}));
    rm->release_ref(held);
    // Larger than the whole pool: refused at once.
    EXPECT_EQ(get(big), nullptr);
    // An eviction that empties the pool refuses the new one too; asked again, it fits the empty
    // pool.
    EXPECT_EQ(get(e), nullptr);
    EXPECT_TRUE(keys(rm, "file_mem").empty());
    hm_resource_ref_t* r = get(e);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(keys(rm, "file_mem"), (std::vector<std::string>{e}));
    EXPECT_EQ(std::string(static_cast<char*>(rm->get_data(r))), std::string(950, 'x'));
    rm->release_ref(r);
    hm_application_free(app);
}

// A walk's callback may use the manager: here it takes and releases each reference it is
// shown (the pool's lock is not held while it runs).
TEST(HmResourceMgr, WalkCallbacksMayUseTheManager) {
    hm_application_t* app = bundled(hmf_create(build));
    ASSERT_NE(app, nullptr);
    hm_resourcemgr_t* rm = app->managers->resource;
    const std::string a = writeFile("wa", 10), b = writeFile("wb", 20);
    rm->release_ref(rm->get_ref("file_mem", a.c_str()));
    rm->release_ref(rm->get_ref("file_mem", b.c_str()));
    int taken = 0;
    EXPECT_EQ(2, rm->walk_pool(
                     "file_mem",
                     [](hm_resourcemgr_t* m, const char* key, uint32_t, void* d) {
                         hm_resource_ref_t* r = m->get_ref("file_mem", key);
                         *static_cast<int*>(d) += r != nullptr;
                         m->release_ref(r);
                     },
                     &taken));
    EXPECT_EQ(2, taken);
    hm_application_free(app);
}

TEST(HmResourceMgr, DumpingAHeldReferenceFreesItAtTheLastRelease) {
    ImageApp image;
    auto& [render, app, rm] = image;
    ASSERT_NE(app, nullptr);
    const std::string file = writeFile("held.png", 12);
    hm_resource_args_t args = image.args();
    hm_resource_ref_t* r = rm->get_ref("image", file.c_str(), &args);
    ASSERT_NE(r, nullptr);
    const char* names[] = {file.c_str(), nullptr};
    rm->dump_ref("image", names);
    EXPECT_TRUE(keys(rm, "image").empty());
    EXPECT_EQ(render.closed, 0);  // still drawn by its holder
    EXPECT_EQ(static_cast<Image*>(rm->get_data(r))->w, 12);
    // A new request loads it anew.
    hm_resource_ref_t* again = rm->get_ref("image", file.c_str(), &args);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(render.opened, 2);
    rm->release_ref(r);
    EXPECT_EQ(render.closed, 1);
    // The action dumps by pool and name; without both it does nothing.
    rm->release_ref(again);
    hm_action_context_t ctx{app, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    hm_arg_map* only = hm_arg_map_create(2);
    hm_arg_map_set(only, "pool", strdup("image"));
    app->managers->action->invoke(&ctx, "hma.resource.dump_ref", only);
    EXPECT_EQ(keys(rm, "image").size(), 1u);
    hm_arg_map* both = hm_arg_map_create(2);
    hm_arg_map_set(both, "pool", strdup("image"));
    hm_arg_map_set(both, "ref", strdup(file.c_str()));
    app->managers->action->invoke(&ctx, "hma.resource.dump_ref", both);
    EXPECT_TRUE(keys(rm, "image").empty());
    EXPECT_EQ(render.closed, 2);
    for (hm_arg_map* m : {only, both})
        hm_arg_map_destroy(m, hm_arg_map_cb_free, nullptr);
    hm_application_free(app);
}

TEST(HmResourceMgr, BackgroundLoadsAnnounceEveryResource) {
    hm_application_t* app = bundled(hmf_create(build));
    ASSERT_NE(app, nullptr);
    struct seen_t {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> names;
    } seen;
    app->managers->io->add_listener(
        "hme.resource_loaded",
        [](hm_iomgr_t*, _hm_event* ev, void* d) {
            auto* s = static_cast<seen_t*>(d);
            std::lock_guard<std::mutex> l(s->m);
            s->names.emplace_back(static_cast<const char*>(ev->data), ev->size - 1);
            s->cv.notify_all();
        },
        &seen);
    const std::string present = writeFile("bg.txt", 10);
    const std::string missing = dir() + "/not_there.txt";
    {
        HmfLoop loop(app);
        ASSERT_EQ(app->managers->resource->async_request("file_mem", present.c_str()), 0);
        ASSERT_EQ(app->managers->resource->async_request("file_mem", missing.c_str()), 0);
        std::unique_lock<std::mutex> l(seen.m);
        EXPECT_TRUE(
            seen.cv.wait_for(l, std::chrono::seconds(10), [&] { return seen.names.size() == 2; }));
        EXPECT_EQ(seen.names, (std::vector<std::string>{present, missing}));
        l.unlock();
        loop.stop();
    }
    // The loaded one stays cached, unreferenced.
    EXPECT_EQ(keys(app->managers->resource, "file_mem"), (std::vector<std::string>{present}));
    hm_application_free(app);
}

// The loader waits for requests in the platform layer: with its queue empty the virtual clock
// sees it idle (a wait the layer does not see counts as running, and every advance of virtual
// time would wait for it in vain).
TEST(HmResourceMgr, BackgroundLoaderIdlesOnVirtualTime) {
    struct VirtualTime {
        VirtualTime() { rtosUseVirtualTime(true); }
        ~VirtualTime() { rtosUseVirtualTime(false); }
    } virtualTime;
    hm_application_t* app = bundled(hmf_create(build));
    ASSERT_NE(app, nullptr);
    const std::string present = writeFile("bg_idle.txt", 10);
    ASSERT_EQ(app->managers->resource->async_request("file_mem", present.c_str()), 0);
    EXPECT_TRUE(test_wait::waitUntil(
        [&] { return keys(app->managers->resource, "file_mem").size() == 1; }, 10000, 10));
    EXPECT_TRUE(vtWaitIdle(3000));
    hm_application_free(app);
}

TEST(HmResourceMgr, NamesResolveAgainstTheModelFolder) {
    hm_application_t* app = bundled(hmf_create(build));
    ASSERT_NE(app, nullptr);
    free(app->directory);
    app->directory = strdup("/models/dash");
    const struct {
        const char* name;
        const char* path;
    } cases[] = {{"img/a.png", "/models/dash/img/a.png"},
                 {"./a.png", "/models/dash/a.png"},
                 {".\\a.png", "/models/dash/a.png"},
                 {"/abs/a.png", "/abs/a.png"},
                 {"c:/display/a.png", "c:/display/a.png"},
                 {"d:\\a.png", "d:\\a.png"},
                 {"file:a.png", "file:a.png"},
                 {"x/http:a", "x/http:a"}};
    for (const auto& t : cases) {
        char* p = app->managers->resource->resolve_filename(t.name);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, t.path) << t.name;
        free(p);
    }
    hm_application_free(app);
}

TEST(HmResourceMgr, FilesAreReadThroughTheDriveMap) {
    dir();  // the unit root of the drives
    hm_application_t* app = bundled(hmf_create(build));
    ASSERT_NE(app, nullptr);
    const std::string host = driveResolve("c:/display/page.txt");
    ASSERT_FALSE(host.empty());
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream(host) << "page one";
    hm_resourcemgr_t* rm = app->managers->resource;
    size_t size = 0;
    uint8_t* data = rm->get_file_in_memory("c:/display/page.txt", &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 8u);
    EXPECT_STREQ(reinterpret_cast<char*>(data), "page one");  // terminated for text readers
    free(data);
    // Leaving the drive is refused; a host file is read only inside the bundle.
    EXPECT_EQ(rm->get_file_in_memory("c:/display/../../../etc/passwd", &size), nullptr);
    EXPECT_EQ(hm_fio_host_path("c:/../x"), "");
    const std::string plain = writeFile("plain.txt", 3);
    data = rm->get_file_in_memory(plain.c_str(), &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 3u);
    free(data);
    for (const char* outside :
         {"/etc/passwd", "../../../../../../etc/passwd", "/etc/../etc/hosts"}) {
        char* path = rm->resolve_filename(outside);
        EXPECT_EQ(rm->get_file_in_memory(path, &size), nullptr) << outside;
        EXPECT_EQ(rm->get_ref("file_mem", outside), nullptr) << outside;
        free(path);
    }
    // The stdio operations of the file-IO manager.
    hm_fiomgr_t* fio = hm_get_fio_mgr(app);
    ASSERT_EQ(fio, app->managers->fio);
    hm_fio_handle_t* h = fio->open("c:/display/page.txt", "r");
    ASSERT_NE(h, nullptr);
    char word[16] = {};
    EXPECT_EQ(fio->scan(h, "%15s", word), 1);
    EXPECT_STREQ(word, "page");
    EXPECT_EQ(fio->get_char(h), ' ');
    EXPECT_EQ(fio->unget_char('#', h), '#');
    EXPECT_EQ(fio->gets(word, sizeof word, h), word);
    EXPECT_STREQ(word, "#one");
    EXPECT_NE(fio->eof(h), 0);
    EXPECT_NE(hm_fiomgr_convert(h), nullptr);
    EXPECT_EQ(fio->close(h), 0);
    EXPECT_EQ(fio->iterate(), 0);
    hm_application_free(app);
    EXPECT_NE(hm_get_fio_mgr(nullptr), nullptr);
}

}  // namespace

// A load an image pool refuses is told to the render manager's "error_event", unless error
// events are off or the render manager has no such extension.
TEST(HmResourceMgr, RefusedLoadsAreToldToTheErrorEvent) {
    struct Case {
        const char* options;
        bool offered;
        size_t held, wanted;  // bytes of the held image file (0: none) and of the requested one
        bool loads;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"image=1", true, 0, 300, false, {"0 Load a resource bigger than the pool big.png"}},
        {"image=1",
         true,
         200,
         100,
         false,
         {"0 Could not dump resources in pool, load failed big.png"}},
        {"image=1", true, 100, 100, true, {}},  // fits beside the held one
        {"image=1,error=0", true, 0, 300, false, {}},
        {"image=1", false, 0, 300, false, {}},
    };
    for (const Case& c : cases) {
        ImageRender render;
        std::vector<std::string> errors;
        render.errors = c.offered ? &errors : nullptr;
        hm_application_t* app = bundled(hmf_create(build, {"resource_mgr", c.options}));
        ASSERT_NE(app, nullptr);
        hm_resourcemgr_t* rm = app->managers->resource;
        hm_resource_args_t args;
        args.render = &render;
        hm_resource_ref_t* held = nullptr;
        if (c.held > 0) {
            held = rm->get_ref("image", writeFile("held.png", c.held).c_str(), &args);
            ASSERT_NE(held, nullptr);
        }
        hm_resource_ref_t* got =
            rm->get_ref("image", writeFile("big.png", c.wanted).c_str(), &args);
        EXPECT_EQ(got != nullptr, c.loads) << c.options << " " << c.held;
        EXPECT_EQ(errors, c.want) << c.options << " " << c.held;
        for (hm_resource_ref_t* r : {held, got})
            rm->release_ref(r);
        hm_application_free(app);
        fs::remove(dir() + "/held.png");
        fs::remove(dir() + "/big.png");
    }
}
