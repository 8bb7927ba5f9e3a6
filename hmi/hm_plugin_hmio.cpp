// The "hmio" plug-in: the engine's receiving end of its IO channel ("EIO Receive Thread"), the
// data messages, and the action "hma.hmio" that sends an event out on any channel.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_application.h"
#include "hmi/hm_argmap.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hme_io.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "platform/rtos/rtos.h"

namespace {

// One instance lives from hme_plugin_hmio until hmio_fini and is shared by the plug-in's callbacks
// and the receive thread. channel is a heap copy owned here. thread_started is set only once the
// thread exists, and it tells hmio_fini whether there is a thread to stop.
struct hmio_state {
    hm_application_t* app;
    hme_io_t* reader;
    char* channel;
    uint32_t thread_started;
    uint32_t queue_mode;
    void* thread;
};

// Carries one message through the IO manager's void* callback argument. It owns nothing: key,
// format and payload belong to the message being handled, so a job must not outlive its pass of
// the receive loop.
struct data_job {
    hmio_state* st;
    const char* key;
    const char* format;
    const void* payload;
    uint32_t size;
};

hm_datamgr_t* dm_of(hm_application_t* app) {
    return app->managers->data;
}

// Sets key from a message value: the value must fill the variable's format (or, for a new
// variable, the message's); a short value would be read past its end.
bool assign(hm_application_t* app, const char* key, const char* format, const void* value,
            uint32_t size) {
    hm_datamgr_t* dm = dm_of(app);
    // The format of an existing variable wins over the one in the message, so a sender can't
    // change a variable's type. A 4s1 variable, which holds four bytes, drops a two-byte value
    // whatever format came with it.
    const char* existing = dm->get_format(key);
    std::string fmt = existing ? existing : (format ? format : "");
    if (!hme_io_payload_fits(fmt.c_str(), value, size)) {
        hme_app_log(app, 1, "HMIO dropped data for [%s]: %u bytes do not hold a [%s] value", key,
                    size, fmt.c_str());
        return false;
    }
    // malloc(0) may return null, which would be taken for lack of memory, so an empty value still
    // asks for one byte.
    void* copy = malloc(size ? size : 1);
    if (!copy) {
        hme_app_log(app, 1, "Can't allocate new event memory (%d bytes)", static_cast<int>(size));
        return false;
    }
    memcpy(copy, value, size);
    // The first set_data serves a variable that is already there. If it fails for an unknown key,
    // the entry is created with the message's format and the set is tried again; for an existing
    // variable the failure is final. The copy is freed here only on failure, because after a
    // successful set HM_DATA_POLICY_FREE leaves it to the data manager.
    if (dm->set_data(key, copy, HM_DATA_POLICY_FREE, nullptr) != 0) {
        if (existing || dm->create_data_entry(key, fmt.c_str(), HM_DATA_OWNED, nullptr) < 0 ||
            dm->set_data(key, copy, HM_DATA_POLICY_FREE, nullptr) != 0) {
            free(copy);
            hme_app_log(app, 1, "Can't assign new data");
            return false;
        }
    }
    return true;
}

void do_iodata_set(hm_iomgr_t*, void* arg) {
    auto* j = static_cast<data_job*>(arg);
    assign(j->st->app, j->key, j->format, j->payload, j->size);
}

// Walks the packed records, with offset keeping the position between calls. The first malformed or
// refused record ends the walk, and the values assigned before it stay in place.
void do_mdata_set(hm_iomgr_t*, void* arg) {
    auto* j = static_cast<data_job*>(arg);
    hm_application_t* app = j->st->app;
    uint32_t offset = 0;
    hme_io_mdata_t rec;
    for (;;) {
        int r = hme_io_mdata_next(j->payload, j->size, &offset, &rec);
        if (r == 0)
            break;
        if (r < 0) {
            hme_app_log(app, 0, "mdata buffer is incorrect size");
            break;
        }
        if (!assign(app, rec.key, rec.format, rec.value, rec.value_size))
            break;
    }
}

// Runs the assignments as an IO manager callback instead of calling them directly. Hold and
// release must stay paired around it; a message with many records makes all its assignments within
// one hold. The job sits on the receive thread's stack, so the callback has to be finished when
// trigger_callback returns.
void run_data(hmio_state* st, hm_io_callback_t fn, data_job* job) {
    hm_datamgr_t* dm = dm_of(st->app);
    dm->hold_listener();
    st->app->managers->io->trigger_callback(fn, job);
    dm->release_listener();
}

// Answers a get request by opening the channel named in the payload and sending the variable's
// format and value there. copy_data hands over heap copies, which are freed at the end on both the
// sent and the unsent path.
void reply_get(hmio_state* st, const char* key, const void* payload, int32_t size) {
    hm_application_t* app = st->app;
    if (size != 25) {
        hme_app_log(app, 3, "Invalid data get event size [%d]", size);
        return;
    }
    // The reply channel's name must end within its 25 bytes.
    const char* channel = static_cast<const char*>(payload);
    if (!memchr(channel, '\0', 25)) {
        hme_app_log(app, 3, "Invalid data get event size [%d]", size);
        return;
    }
    void* value = nullptr;
    char* format = nullptr;
    uint32_t vsize = 0;
    // An unknown key still gets a reply, with no format and no value, so the client isn't left
    // waiting. Resetting the three variables also keeps the final free calls valid.
    if (dm_of(app)->copy_data(key, &value, &format, &vsize) != 0) {
        value = nullptr;
        format = nullptr;
        vsize = 0;
    }
    // Opened non-blocking because this runs on the receive thread, where a stalled client would
    // hold up the messages behind it.
    hme_io_t* out = hme_io_open(channel, HME_IO_WRITER | HME_IO_NONBLOCK);
    if (!out) {
        hme_app_log(app, 3, "Data get can't access client channel [%s], error %d", channel,
                    errnoGet());
    } else {
        hme_io_buffer_t* b =
            hme_io_serialize(nullptr, key, "hmio.iodata_get_reply", format, value, vsize);
        if (b)
            hme_io_send(out, b);
        hme_io_free_buffer(b);
        hme_io_close(out);
    }
    free(value);
    free(format);
}

// Body of the receive thread: takes one message at a time, handles the hmio.* names itself and
// passes other names on as application events. It ends on a receive error or on hmio.quit. One
// buffer serves all passes and is released only after the loop.
void* receive_main(void* arg) {
    auto* st = static_cast<hmio_state*>(arg);
    hm_application_t* app = st->app;
    hme_io_buffer_t* buffer = nullptr;
    for (;;) {
        if (hme_io_receive(st->reader, &buffer) < 0) {
            hme_app_log(app, 6, "HMIO received error [%d]", st->reader->last_errno);
            break;
        }
        const char *target, *name, *format;
        const void* payload;
        int32_t size = hme_io_unserialize(buffer, &target, &name, &format, &payload);
        // A malformed message is skipped and the loop goes on, whereas a failed receive ends the
        // thread. Past this check size is not negative, so the casts to uint32_t below keep its
        // value.
        if (size < 0) {
            hme_app_log(app, 1, "HMIO dropped malformed message (%u bytes)", buffer->used);
            continue;
        }
        hme_app_log(app, 3, "HMIO received event [%s] %d bytes", *name ? name : "<un-named>", size);
        if (strcmp(name, "hmio.iodata_set") == 0 || strcmp(name, "hmio.mdata_set") == 0) {
            // The prefix "hmio." takes indexes 0 to 4, so index 5 is 'i' for iodata_set and 'm'
            // for mdata_set. Only the single form needs a target, since mdata records bring their
            // own keys.
            bool single = name[5] == 'i';
            if (single && !*target) {
                hme_app_log(app, 3, "Ignoring untargetted data set request: [%s]", name);
                continue;
            }
            data_job job{st, target, format, payload, static_cast<uint32_t>(size)};
            run_data(st, single ? do_iodata_set : do_mdata_set, &job);
        } else if (strcmp(name, "hmio.iodata_get") == 0) {
            if (!*target) {
                hme_app_log(app, 3, "Ignoring untargetted data get request: [%s]", name);
                continue;
            }
            // A verbosity message whose payload isn't four bytes fails this test and goes on as an
            // ordinary event.
            reply_get(st, target, payload, size);
        } else if (strcmp(name, "hmio.verbosity") == 0 && size == 4) {
            // The level travels inside the pointer argument itself; nothing is allocated for it.
            hm_application_debug(
                app, 0,
                reinterpret_cast<void*>(static_cast<intptr_t>(hm_value_load<int32_t>(payload))),
                nullptr);
        } else if (strcmp(name, "hmio.quit") == 0) {
            break;
        } else {
            // Empty target and format strings become null here. The event is on this stack and
            // points at the current message, so it can't be used after this pass of the loop.
            _hm_event ev{name, *target ? target : nullptr,  *format ? format : nullptr,
                         0,    static_cast<uint32_t>(size), const_cast<void*>(payload)};
            if (st->queue_mode) {
                app->managers->io->queue_event(&ev);
            } else {
                app->managers->io->trigger_event(&ev);
            }
        }
    }
    hme_io_free_buffer(buffer);
    return nullptr;
}

void on_start(hm_iomgr_t* io, _hm_event*, void* data);

// Opens the channel and starts the receive thread. The name comes from the channel option, else a
// non-empty HMIONAME, else the application's name. Without a name nothing is opened, and the
// plug-in still offers its send action.
void start(hmio_state* st) {
    hm_application_t* app = st->app;
    const char* env = getenv("HMIONAME");
    const char* name = st->channel ? st->channel : (env && *env) ? env : app->name;
    if (!name || !*name)
        return;
    // A name from the environment or the application is copied too, so hmio_fini can free channel
    // whatever its source.
    if (!st->channel)
        st->channel = strdup(name);
    st->reader = hme_io_open(st->channel, HME_IO_READER);
    if (!st->reader) {
        hme_app_log(app, 1, "EIO: Receiver can't open @ [%s] %d", st->channel, errnoGet());
        return;
    }
    hme_app_log(app, 3, "EIO: Receiver registered @ [%s]", st->channel);
    hm_application_debug(app, 5, "hmio_channels", st->channel);
    int r = hmeal_pthread_create(&st->thread, nullptr, receive_main, st, "EIO Receive Thread");
    if (r != 0) {
        hme_app_log(app, 1, "EIO: Can't create listener thread [%d]", r);
        // Undoes the steps above in turn. The reader is set to null so that hmio_fini doesn't
        // close it a second time.
        hm_application_debug(app, 5, "hmio_channels", nullptr);
        hme_io_close(st->reader);
        st->reader = nullptr;
        return;
    }
    st->thread_started = 1;
}

void on_start(hm_iomgr_t* io, _hm_event*, void* data) {
    auto* st = static_cast<hmio_state*>(data);
    // Removing itself first makes this a one-shot listener, so a repeated event can't start a
    // second thread on the same state.
    io->rem_listener(on_start, data);
    start(st);
}

struct hmio_args {
    std::string name, format, event, target, data;
    bool has_name = false, has_data = false;
};

// Collects the arguments, builds the payload from a variable or from literal text, and sends one
// message. Failures are logged, and the action returns 0 on every path.
int act_hmio(hm_action_context_t* ctx, const char*, hm_arg_map_t* args, void*) {
    hm_application_t* app = ctx->app;
    hmio_args a;
    static const hm_arg_desc_t table[] = {{0, "name", "1s0"},  {1, "format", "1s0"},
                                          {2, "event", "1s0"}, {3, "target", "1s0"},
                                          {4, "data", "1s0"},  {0, nullptr, nullptr}};
    hm_parse_context_t pc{app, ctx->control ? static_cast<const void*>(ctx->control)
                                            : static_cast<const void*>(ctx->layer)};
    // The "data" argument is taken as written: a reference names a variable whose value and
    // format are sent as they are.
    if (const char* d = hm_arg_map_get(args, "data")) {
        a.data = d;
        a.has_data = true;
    }
    hm_argmap_parse(
        &pc, args, HM_ARGS_PLAIN | HM_ARGS_REFS | HM_ARGS_ASSIGN, table,
        [](uint32_t index, void* value, void* data) {
            auto* x = static_cast<hmio_args*>(data);
            const char* v = static_cast<const char*>(value);
            switch (index) {
                case 0:
                    x->name = v;
                    x->has_name = true;
                    break;
                case 1:
                    x->format = v;
                    break;
                case 2:
                    x->event = v;
                    break;
                case 3:
                    x->target = v;
                    break;
                // Index 4, "data", lands here and is ignored, because its raw text was stored
                // before the parse.
                default:
                    break;
            }
        },
        &a);
    if (!a.has_name) {
        hme_app_log(app, 0, "Missing channel name for hmio action");
        return 0;
    }
    void* payload = nullptr;
    uint32_t size = 0;
    std::string format = a.format;
    if (a.has_data) {
        // resolve_data_key gives back the very pointer it was passed when the text is no
        // reference, so the pointers are compared and not the strings. A different pointer is a
        // new string that must be freed here.
        char* key = resolve_data_key(app, ctx->control, ctx->layer, a.data.c_str());
        bool reference = key != a.data.c_str();
        if (reference) {
            void* value = nullptr;
            char* fmt = nullptr;
            if (app->managers->data->copy_data(key, &value, &fmt, &size) != 0 || !fmt) {
                hme_app_log(app, 0, "Missing data format for data key [%s]", key);
                free(value);
                free(fmt);
                free(key);
                return 0;
            }
            // The variable's own format replaces the format argument, so that it describes the
            // bytes being sent.
            format = fmt;
            free(fmt);
            payload = value;
            free(key);
        } else if (format.empty()) {
            hme_app_log(app, 0, "Missing data format for hmio action");
            return 0;
        } else {
            // Literal text is converted by the given format, and the size is worked out from the
            // result. A failed conversion leaves a null payload of size 0, and the message is
            // still sent.
            payload = hm_format_str_to_type(format.c_str(), a.data.c_str());
            size = payload
                       ? static_cast<uint32_t>(hm_format_calculate_size(format.c_str(), payload))
                       : 0;
        }
    }
    hme_io_t* out = hme_io_open(a.name.c_str(), HME_IO_WRITER | HME_IO_NONBLOCK);
    if (!out) {
        hme_app_log(app, 0, "Can't open hmio channel [%s] %d", a.name.c_str(), errnoGet());
        free(payload);
        return 0;
    }
    hme_io_buffer_t* b =
        hme_io_serialize(nullptr, a.target.empty() ? nullptr : a.target.c_str(), a.event.c_str(),
                         format.empty() ? nullptr : format.c_str(), payload, size);
    if (!b || hme_io_send(out, b) != 0) {
        hme_app_log(app, 0, "Can't serialize data for channel [%s] %d", a.name.c_str(),
                    out->last_errno);
    }
    hme_io_free_buffer(b);
    hme_io_close(out);
    free(payload);
    return 0;
}

int hmio_init(hm_application_t* app, const char* options, void* data) {
    auto* st = static_cast<hmio_state*>(data);
    st->app = app;
    if (!app->managers->action || !app->managers->io)
        return -1;
    app->managers->action->add_action("hma.hmio", act_hmio, nullptr);
    if (options && *options) {
        // Option parsing writes into its string, so it works on a copy. value points into that
        // copy, which is why the channel name is duplicated before the copy is freed. For
        // "channel=panel,queue" the channel becomes "panel" and queue_mode 1; a repeated channel
        // replaces the earlier one.
        char* copy = strdup(options);
        char* p = copy;
        static const char* const tokens[] = {"channel", "queue", nullptr};
        char* value = nullptr;
        while (p && *p) {
            int t = hm_getsubopt(&p, tokens, &value);
            if (t == 0 && value) {
                free(st->channel);
                st->channel = strdup(value);
            } else if (t == 1) {
                st->queue_mode = 1;
            }
        }
        free(copy);
    }
    // The channel is opened only when this event arrives; until then the plug-in can send but not
    // receive.
    app->managers->io->add_listener("hme.internalinit", on_start, st);
    return 0;
}

// Stops the thread before releasing what it uses. The thread may be blocked in a receive, so it is
// woken by a quit message sent to its own channel. Only after taskWait returns may the reader and
// st go, since receive_main reads both.
void hmio_fini(hm_application_t* app, void* data) {
    auto* st = static_cast<hmio_state*>(data);
    if (app->managers->action)
        app->managers->action->rem_action("hma.hmio");
    // Matters when shutdown comes before the start event: on_start would otherwise run with freed
    // state.
    if (app->managers->io)
        app->managers->io->rem_listener(on_start, st);
    if (st->thread_started && st->channel) {
        hme_io_t* w = hme_io_open(st->channel, HME_IO_WRITER);
        hme_io_buffer_t* b =
            w ? hme_io_serialize(nullptr, nullptr, "hmio.quit", nullptr, nullptr, 0) : nullptr;
        if (b)
            hme_io_send(w, b);
        hme_io_free_buffer(b);
        hme_io_close(w);
        taskWait(static_cast<TASK_ID>(st->thread), WAIT_FOREVER);
    }
    hme_io_close(st->reader);
    free(st->channel);
    hm_application_debug(app, 5, "hmio_channels", nullptr);
    free(st);
}

}  // namespace

int hme_plugin_hmio(hm_plugin_t* d) {
    // Zeroed memory is the valid starting state: no channel, no reader and no thread. hmio_fini
    // releases it with free.
    auto* st = static_cast<hmio_state*>(calloc(1, sizeof(hmio_state)));
    if (!st)
        return -1;
    hm_plugin_describe(d, "hmio", st, hmio_init, hmio_fini);
    return 0;
}
