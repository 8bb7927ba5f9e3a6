// The libraries of the scripts: loading chunks and files through the drive map (never bytecode),
// the files of the io library and the module searcher confined to the bundle and the drives, and
// the standard libraries restricted to what a model's script may reach.
#include <cstring>
#include <string>

#include "hmi/hm_application.h"
#include "hmi/hm_fiomgr.h"
#include "hmi/lua/hm_lua_internal.h"

namespace hmlua {

// A chunk read whole through the file-IO manager and loaded under its name.
int load_through_drive_map(lua_State* L, const char* path, const char* chunkname) {
    std::string text;
    if (!hmlua::read_file(app_of(L), path, &text)) {
        lua_pushfstring(L, "cannot open %s", path);
        return LUA_ERRFILE;
    }
    return hmlua::load_text(L, text.data(), text.size(), chunkname);
}

}  // namespace hmlua

namespace {

using hmlua::app_of;
using hmlua::load_through_drive_map;

// tostring without heap addresses: a table, function, thread or userdata without __tostring
// shows its type alone.
int l_tostring(lua_State* L) {
    luaL_checkany(L, 1);
    if (luaL_callmeta(L, 1, "__tostring"))
        return 1;
    switch (lua_type(L, 1)) {
        case LUA_TNUMBER:
        case LUA_TSTRING:
            lua_pushvalue(L, 1);
            lua_tostring(L, -1);  // a number becomes its text, as print shows it
            break;
        case LUA_TBOOLEAN:
            lua_pushstring(L, lua_toboolean(L, 1) ? "true" : "false");
            break;
        case LUA_TNIL:
            lua_pushliteral(L, "nil");
            break;
        default:
            lua_pushstring(L, luaL_typename(L, 1));
            break;
    }
    return 1;
}

// ---- file access of scripts -------------------------------------------------------------

int l_loadfile(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    std::string name = std::string("@") + path;
    if (load_through_drive_map(L, path, name.c_str()) != 0) {  // raises nothing
        lua_pushnil(L);
        lua_insert(L, -2);
        return 2;
    }
    return 1;
}

int l_dofile(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    int rc;
    {
        std::string name = std::string("@") + path;
        rc = load_through_drive_map(L, path, name.c_str());
    }
    if (rc != 0)
        return lua_error(L);
    int base = lua_gettop(L) - 1;
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - base;
}

int load_result(lua_State* L, int rc) {
    if (rc == 0)
        return 1;
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

// loadstring of text only: a binary chunk is refused.
int l_loadstring(lua_State* L) {
    size_t size = 0;
    const char* text = luaL_checklstring(L, 1, &size);
    const char* name = luaL_optstring(L, 2, text);
    return load_result(L, hmlua::load_text(L, text, size, name));
}

// load(reader) gathers the pieces and loads them as loadstring does.
const char kLoadWrap[] =
    "local loadstring, concat, type = ...\n"
    "load = function(reader, name)\n"
    "  local parts = {}\n"
    "  while true do\n"
    "    local piece = reader()\n"
    "    if piece == nil or piece == '' then break end\n"
    "    if type(piece) ~= 'string' then return nil, 'reader function must return a string' end\n"
    "    parts[#parts + 1] = piece\n"
    "  end\n"
    "  return loadstring(concat(parts), name or '=(load)')\n"
    "end\n";

// io.open through the drive map: the path is mapped here as the file-IO manager maps a model's
// names (a drive or the bundle), the file opened by the io library's own open (kept as an
// upvalue, out of the scripts' reach).
int l_host_path(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    int found;
    {
        std::string host = hm_fio_bundle_path(app_of(L), path);
        found = !host.empty();
        if (found)
            lua_pushstring(L, host.c_str());
    }
    if (!found) {
        lua_pushnil(L);
        lua_pushfstring(L, "%s: Permission denied", path);
        return 2;
    }
    return 1;
}

// The files of a script: read only (a script never writes a measurement drive, "cfg:", "/romfs"
// or its bundle), at most kOpenFiles held open at once so that the unit keeps its descriptors,
// and no way to the unit's standard input and output.
constexpr int kOpenFiles = 16;

const char kIoWrap[] =
    "local open, close, iotype, collect, hostpath, limit = ...\n"
    // Taken now: a script that replaces the globals must not change how the files are counted.
    "local pairs, tostring, error = pairs, tostring, error\n"
    "local held = setmetatable({}, {__mode = 'k'})\n"
    "local function count() local n = 0\n"
    "  for f in pairs(held) do if iotype(f) == 'file' then n = n + 1 end end return n end\n"
    "local function openread(p, m)\n"
    "  if m ~= nil and m ~= 'r' and m ~= 'rb' then\n"
    "    return nil, tostring(p) .. ': scripts open files for reading only' end\n"
    "  local h, e = hostpath(p) if not h then return nil, e end\n"
    "  if count() >= limit then collect('collect') end\n"
    "  if count() >= limit then\n"
    "    return nil, p .. ': too many open files (a script holds at most ' .. limit .. ')' end\n"
    "  local f, e2 = open(h, 'rb') if f then held[f] = true end\n"
    "  return f, e2 and (p .. e2:sub(#h + 1))\n"
    "end\n"
    "io.open = openread\n"
    "io.lines = function(p)\n"
    "  if p == nil then error('io.lines: a file name is needed', 2) end\n"
    "  local f, e = openread(p) if not f then error(e, 2) end\n"
    "  return function() if iotype(f) ~= 'file' then return nil end\n"
    "    local l = f:read('*l') if l == nil then f:close() end return l end\n"
    "end\n"
    "io.close = function(f)\n"
    "  if iotype(f) == nil then error(\"bad argument #1 to 'close' (file expected)\", 2) end\n"
    "  return close(f) end\n";

const char* const kIoRemoved[] = {"popen",  "tmpfile", "read",   "write",  "input",
                                  "output", "stdin",   "stdout", "stderr", "flush"};

// The methods of a file stay the script's to call, its metatable is no longer its to change
// (a finalizer put there would run inside the engine's collections).
void lock_file_metatable(lua_State* L) {
    luaL_getmetatable(L, LUA_FILEHANDLE);
    if (lua_istable(L, -1)) {
        lua_pushliteral(L, "file");
        lua_setfield(L, -2, "__metatable");
    }
    lua_pop(L, 1);
}

// The search of require: the pattern list of package.path, an empty entry standing for the
// bundle's pattern, each candidate opened through the drive map. Lua errors unwind with longjmp,
// so the strings live only inside search_candidates and the error is raised after they are gone.
// 1: the loader is on the stack; 0: the list of tried files is; -1: a load error message is.
int search_candidates(lua_State* L, const char* name) {
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "path");
    std::string path = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 2);
    lua_getglobal(L, "hm_bundle_path");
    std::string bundle = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    size_t pos;
    while ((pos = path.find(";;")) != std::string::npos)
        path.replace(pos, 2, ";" + bundle + ";");
    std::string mod(name);
    for (char& c : mod)
        if (c == '.')
            c = '/';
    std::string tried;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(';', start);
        if (end == std::string::npos)
            end = path.size();
        std::string candidate = path.substr(start, end - start);
        start = end + 1;
        if (candidate.empty())
            continue;
        size_t q;
        while ((q = candidate.find('?')) != std::string::npos)
            candidate.replace(q, 1, mod);
        if (!hmlua::file_exists(app_of(L), candidate.c_str())) {
            tried += "\n\tno file '" + candidate + "'";
            continue;
        }
        std::string chunk = "@" + candidate;
        if (load_through_drive_map(L, candidate.c_str(), chunk.c_str()) != 0) {
            lua_pushfstring(L, "error loading module '%s' from file '%s':\n\t%s", name,
                            candidate.c_str(), lua_tostring(L, -1));
            lua_remove(L, -2);
            return -1;
        }
        return 1;
    }
    lua_pushstring(L, tried.c_str());
    return 0;
}

int l_search_lua(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    if (search_candidates(L, name) < 0)
        return lua_error(L);
    return 1;
}

// What a model's script may not reach: commands of the host, native libraries, the debug
// library, and host files beside the drive map.
void restrict_libraries(lua_State* L) {
    // The process environment holds host settings (keys among them); the locale is the
    // process's, not a script's.
    lua_getglobal(L, "os");
    for (const char* f :
         {"execute", "exit", "remove", "rename", "tmpname", "getenv", "setlocale"}) {
        lua_pushnil(L);
        lua_setfield(L, -2, f);
    }
    lua_pop(L, 1);
    // Bytecode is never loaded (a binary chunk reaches any memory) nor made.
    lua_getglobal(L, "string");
    lua_pushnil(L);
    lua_setfield(L, -2, "dump");
    lua_pushnil(L);
    lua_setfield(L, -2, "gfind");  // the old name of gmatch, unbounded
    lua_pop(L, 1);
    hmlua::replace_pattern_functions(L);
    // A finalizer of the script's own (newproxy is the only way to one) would run inside
    // collections the engine starts; the terminal and heap addresses are no business of a
    // display script.
    lua_pushnil(L);
    lua_setglobal(L, "newproxy");
    lua_pushnil(L);
    lua_setglobal(L, "print");
    lua_pushcfunction(L, l_tostring);
    lua_setglobal(L, "tostring");
    lua_pushcfunction(L, l_loadstring);
    lua_setglobal(L, "loadstring");
    lua_pushnil(L);
    lua_setglobal(L, "load");
    if (luaL_loadbuffer(L, kLoadWrap, sizeof kLoadWrap - 1, "=load") == 0) {
        lua_pushcfunction(L, l_loadstring);
        lua_getglobal(L, "table");
        lua_getfield(L, -1, "concat");
        lua_remove(L, -2);
        lua_getglobal(L, "type");
        if (hmlua::pcall(L, 3, 0) != 0)
            lua_pop(L, 1);
    } else {
        lua_pop(L, 1);
    }

    lua_getglobal(L, "package");
    lua_pushnil(L);
    lua_setfield(L, -2, "loadlib");
    lua_pushstring(L, "");
    lua_setfield(L, -2, "cpath");
    // Loaders: the preload table, then our search; the native-library loaders are gone.
    lua_getfield(L, -1, "loaders");
    lua_rawgeti(L, -1, 1);
    lua_newtable(L);
    lua_insert(L, -2);
    lua_rawseti(L, -2, 1);
    lua_pushcfunction(L, l_search_lua);
    lua_rawseti(L, -2, 2);
    lua_setfield(L, -3, "loaders");
    lua_pop(L, 1);  // the old loaders
    // The loaded debug module, if any library pulled it in.
    lua_getfield(L, -1, "loaded");
    lua_pushnil(L);
    lua_setfield(L, -2, "debug");
    lua_pop(L, 2);
    lua_pushnil(L);
    lua_setglobal(L, "debug");

    lua_pushcfunction(L, l_loadfile);
    lua_setglobal(L, "loadfile");
    lua_pushcfunction(L, l_dofile);
    lua_setglobal(L, "dofile");

    lua_getglobal(L, "io");
    int io = lua_gettop(L);
    if (luaL_loadbuffer(L, kIoWrap, sizeof kIoWrap - 1, "=io") == 0) {
        lua_getfield(L, io, "open");
        lua_getfield(L, io, "close");
        lua_getfield(L, io, "type");
        lua_getglobal(L, "collectgarbage");
        lua_pushcfunction(L, l_host_path);
        lua_pushinteger(L, kOpenFiles);
        if (hmlua::pcall(L, 6, 0) != 0)
            lua_pop(L, 1);
    } else {
        lua_pop(L, 1);
    }
    for (const char* f : kIoRemoved) {
        lua_pushnil(L);
        lua_setfield(L, io, f);
    }
    lua_pop(L, 1);
    lock_file_metatable(L);
}

}  // namespace

namespace hmlua {

// A dotted global ("hme.SCRIPT_ROOT") set to a text, put in front of a text already there.
void prepend_global(lua_State* L, hm_application_t* app, const char* dotted, const char* value,
                    const char* separator) {
    std::string name(dotted);
    size_t dot = name.find('.');
    int table = LUA_GLOBALSINDEX;
    std::string field = name;
    if (dot != std::string::npos) {
        std::string head = name.substr(0, dot);
        field = name.substr(dot + 1);
        lua_getglobal(L, head.c_str());
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushvalue(L, -1);
            lua_setglobal(L, head.c_str());
        } else if (!lua_istable(L, -1)) {
            hme_app_log(app, 1, "Expected table %s but was %d", head.c_str(), lua_type(L, -1));
            lua_pop(L, 1);
            return;
        }
        table = lua_gettop(L);
    }
    lua_getfield(L, table, field.c_str());
    std::string text(value);
    if (lua_isstring(L, -1)) {
        const char* old = lua_tostring(L, -1);
        if (*old == ';')
            ++old;
        text += separator;
        text += old;
    }
    lua_pop(L, 1);
    lua_pushstring(L, text.c_str());
    lua_setfield(L, table, field.c_str());
    if (table != LUA_GLOBALSINDEX)
        lua_pop(L, 1);
}

void open_libraries(lua_State* L) {
    const luaL_Reg libs[] = {{"", luaopen_base},
                             {LUA_LOADLIBNAME, luaopen_package},
                             {LUA_TABLIBNAME, luaopen_table},
                             {LUA_IOLIBNAME, luaopen_io},
                             {LUA_OSLIBNAME, luaopen_os},
                             {LUA_STRLIBNAME, luaopen_string},
                             {LUA_MATHLIBNAME, luaopen_math},
                             {"hme", luaopen_lhme},
                             {"bit32", luaopen_bit32}};
    for (const luaL_Reg& lib : libs) {
        lua_pushcfunction(L, lib.func);
        lua_pushstring(L, lib.name);
        lua_call(L, 1, 0);
    }
    restrict_libraries(L);
}

}  // namespace hmlua
