// qrn-pac-eval: evaluates a proxy auto-configuration script for one URL, or prints the desktop's
// proxy settings (--gnome). Runs as a child of the HTTP layer, which kills it at its time limit.
//
// Script mode reads from standard input: the URL line, the host line, then the script to the end;
// prints the result of FindProxyForURL(url, host) and exits 0, or exits 1 on any error.
//
// A script may come from anyone who can answer for the configuration URL, so an evaluation gets
// bounded resources of its own, whatever the caller's time limit: a capped script heap, a capped
// address space, a little processor time and a few seconds of the clock.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "duktape.h"

namespace {

// Bytes the script's heap may hold at once; proxy scripts need a few hundred kilobytes.
constexpr std::size_t kHeapLimit = 64u << 20;
// The whole process's address space (not under a sanitizer, which reserves terabytes of shadow).
constexpr rlim_t kAddressSpaceLimit = 512u << 20;
// Processor seconds (SIGXCPU), and a second later SIGKILL.
constexpr rlim_t kCpuSeconds = 2;
// Seconds of the clock (SIGALRM), for a script that waits on name lookups.
constexpr unsigned kWallSeconds = 5;

// Exits without the sanitizers' exit-time checks of the libraries this process loaded.
[[noreturn]] void Finish(int code) {
    std::fflush(stdout);
    std::cout.flush();
    ::_exit(code);
}

// The standard helper functions of proxy auto-configuration scripts; dnsResolve and
// myIpAddress are native.
const char* const kPacUtilities = R"JS(
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
    host = String(host).toLowerCase(); domain = String(domain).toLowerCase();
    return host.length >= domain.length &&
        host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
    host = String(host).toLowerCase(); hostdom = String(hostdom).toLowerCase();
    return host === hostdom || (host.indexOf('.') < 0 && hostdom.indexOf(host + '.') === 0);
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function qrnIpValue(text) {
    var parts = String(text).split('.');
    if (parts.length !== 4) return null;
    var value = 0;
    for (var i = 0; i < 4; i++) {
        if (!/^\d{1,3}$/.test(parts[i])) return null;
        var n = Number(parts[i]);
        if (n > 255) return null;
        value = value * 256 + n;
    }
    return value;
}
function isInNet(host, pattern, mask) {
    var ip = qrnIpValue(host) !== null ? host : dnsResolve(host);
    if (ip === null) return false;
    var a = qrnIpValue(ip), p = qrnIpValue(pattern), m = qrnIpValue(mask);
    if (a === null || p === null || m === null) return false;
    return ((a & m) >>> 0) === ((p & m) >>> 0);
}
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function shExpMatch(text, pattern) {
    var re = String(pattern).replace(/[.+^${}()|[\]\\\/]/g, '\\$&')
        .replace(/\*/g, '.*').replace(/\?/g, '.');
    return new RegExp('^' + re + '$').test(String(text));
}
function qrnArgs(args) {
    var list = Array.prototype.slice.call(args);
    var gmt = list.length > 0 && String(list[list.length - 1]).toUpperCase() === 'GMT';
    if (gmt) list.pop();
    return { list: list, now: new Date(), gmt: gmt };
}
var qrnDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var qrnMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function qrnInRange(value, from, to) {
    return from <= to ? (value >= from && value <= to) : (value >= from || value <= to);
}
function weekdayRange() {
    var a = qrnArgs(arguments);
    var today = a.gmt ? a.now.getUTCDay() : a.now.getDay();
    var from = qrnDays.indexOf(String(a.list[0]).toUpperCase());
    if (from < 0) return false;
    if (a.list.length < 2) return today === from;
    var to = qrnDays.indexOf(String(a.list[1]).toUpperCase());
    return to >= 0 && qrnInRange(today, from, to);
}
function timeRange() {
    var a = qrnArgs(arguments), l = a.list, d = a.now;
    var h = a.gmt ? d.getUTCHours() : d.getHours();
    var m = a.gmt ? d.getUTCMinutes() : d.getMinutes();
    var s = a.gmt ? d.getUTCSeconds() : d.getSeconds();
    var now = h * 3600 + m * 60 + s, n = l.length, from, to;
    for (var i = 0; i < n; i++) l[i] = Number(l[i]);
    if (n === 1) return h === l[0];
    if (n === 2) { from = l[0] * 3600; to = l[1] * 3600 - 1; }
    else if (n === 4) { from = l[0] * 3600 + l[1] * 60; to = l[2] * 3600 + l[3] * 60 - 1; }
    else if (n === 6) { from = l[0] * 3600 + l[1] * 60 + l[2]; to = l[3] * 3600 + l[4] * 60 + l[5]; }
    else return false;
    if (to < 0) to += 86400;
    return qrnInRange(now, from, to);
}
function dateRange() {
    var a = qrnArgs(arguments), l = a.list, d = a.now;
    var day = a.gmt ? d.getUTCDate() : d.getDate();
    var month = a.gmt ? d.getUTCMonth() : d.getMonth();
    var year = a.gmt ? d.getUTCFullYear() : d.getFullYear();
    function parse(v) {
        var mi = qrnMonths.indexOf(String(v).toUpperCase());
        if (mi >= 0) return { kind: 'm', value: mi };
        var n = Number(v);
        if (isNaN(n)) return null;
        return n > 31 ? { kind: 'y', value: n } : { kind: 'd', value: n };
    }
    function key(parts) {
        var k = '', v = 0;
        for (var i = 0; i < parts.length; i++) k += parts[i].kind;
        var y = 0, m = 0, dd = 0;
        for (var j = 0; j < parts.length; j++) {
            if (parts[j].kind === 'y') y = parts[j].value;
            if (parts[j].kind === 'm') m = parts[j].value;
            if (parts[j].kind === 'd') dd = parts[j].value;
        }
        return { kinds: k.split('').sort().join(''), value: y * 372 + m * 31 + dd };
    }
    function today(kinds) {
        return (kinds.indexOf('y') >= 0 ? year * 372 : 0) +
            (kinds.indexOf('m') >= 0 ? month * 31 : 0) + (kinds.indexOf('d') >= 0 ? day : 0);
    }
    var parts = [];
    for (var i = 0; i < l.length; i++) { var p = parse(l[i]); if (!p) return false; parts.push(p); }
    if (parts.length === 1) {
        var one = key(parts);
        return today(one.kinds) === one.value;
    }
    if (parts.length % 2 !== 0 || parts.length > 6) return false;
    var from = key(parts.slice(0, parts.length / 2)), to = key(parts.slice(parts.length / 2));
    if (from.kinds !== to.kinds) return false;
    var now = today(from.kinds);
    if (from.kinds.indexOf('y') >= 0) return now >= from.value && now <= to.value;
    return qrnInRange(now, from.value, to.value);
}
function alert() {}
)JS";

// dnsResolve(host): the first IPv4 address of a host, or null.
duk_ret_t DnsResolve(duk_context* ctx) {
    const char* host = duk_safe_to_string(ctx, 0);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &result) != 0 || !result) {
        duk_push_null(ctx);
        return 1;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    ::freeaddrinfo(result);
    duk_push_string(ctx, text);
    return 1;
}

// myIpAddress(): the first IPv4 address of an interface that is up and not loopback, without
// any network traffic.
duk_ret_t MyIpAddress(duk_context* ctx) {
    std::string best = "127.0.0.1";
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            const auto* address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
            if (std::strncmp(text, "127.", 4) == 0) continue;
            best = text;
            break;
        }
        ::freeifaddrs(list);
    }
    duk_push_string(ctx, best.c_str());
    return 1;
}

// Duktape's allocator, counting what the heap holds and refusing beyond kHeapLimit: the script
// then gets a RangeError like any allocation failure, instead of the machine's memory.
struct HeapBudget {
    std::size_t used = 0;
};
// Each block starts with its size, aligned for anything.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

void* HeapAlloc(void* udata, duk_size_t size) {
    auto& budget = *static_cast<HeapBudget*>(udata);
    if (size > kHeapLimit - budget.used) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(kBlockHeader + size));
    if (!block) return nullptr;
    *reinterpret_cast<std::size_t*>(block) = size;
    budget.used += size;
    return block + kBlockHeader;
}

void HeapFree(void* udata, void* ptr) {
    if (!ptr) return;
    auto* block = static_cast<unsigned char*>(ptr) - kBlockHeader;
    static_cast<HeapBudget*>(udata)->used -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}

void* HeapRealloc(void* udata, void* ptr, duk_size_t size) {
    if (!ptr) return HeapAlloc(udata, size);
    if (size == 0) {
        HeapFree(udata, ptr);
        return nullptr;
    }
    auto& budget = *static_cast<HeapBudget*>(udata);
    auto* block = static_cast<unsigned char*>(ptr) - kBlockHeader;
    const std::size_t old = *reinterpret_cast<std::size_t*>(block);
    if (size > old && size - old > kHeapLimit - budget.used) return nullptr;
    auto* grown = static_cast<unsigned char*>(std::realloc(block, kBlockHeader + size));
    if (!grown) return nullptr;
    *reinterpret_cast<std::size_t*>(grown) = size;
    budget.used = budget.used - old + size;
    return grown + kBlockHeader;
}

[[noreturn]] void HeapFatal(void*, const char*) { Finish(1); }

// Limits the process itself, before it reads a byte of the script.
void LimitResources() {
    const auto limit = [](int resource, rlim_t soft, rlim_t hard) {
        const rlimit value{soft, hard};
        ::setrlimit(resource, &value);
    };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    limit(RLIMIT_AS, kAddressSpaceLimit, kAddressSpaceLimit);
#endif
    limit(RLIMIT_CPU, kCpuSeconds, kCpuSeconds + 1);
    limit(RLIMIT_CORE, 0, 0);
    ::signal(SIGXCPU, SIG_DFL);
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(kWallSeconds);
}

int EvaluateScript() {
    LimitResources();
    const std::string input((std::istreambuf_iterator<char>(std::cin)),
                            std::istreambuf_iterator<char>());
    const auto urlEnd = input.find('\n');
    if (urlEnd == std::string::npos) return 1;
    const auto hostEnd = input.find('\n', urlEnd + 1);
    if (hostEnd == std::string::npos) return 1;
    const std::string url = input.substr(0, urlEnd);
    const std::string host = input.substr(urlEnd + 1, hostEnd - urlEnd - 1);
    const std::string script = input.substr(hostEnd + 1);

    HeapBudget budget;
    duk_context* ctx = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, &budget, HeapFatal);
    if (!ctx) return 1;
    duk_push_c_function(ctx, DnsResolve, 1);
    duk_put_global_string(ctx, "dnsResolve");
    duk_push_c_function(ctx, MyIpAddress, 0);
    duk_put_global_string(ctx, "myIpAddress");
    if (duk_peval_string(ctx, kPacUtilities) != 0) return 1;
    duk_pop(ctx);
    if (duk_peval_lstring(ctx, script.data(), script.size()) != 0) return 1;
    duk_pop(ctx);
    if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1)) return 1;
    duk_push_lstring(ctx, url.data(), url.size());
    duk_push_lstring(ctx, host.data(), host.size());
    if (duk_pcall(ctx, 2) != DUK_EXEC_SUCCESS) return 1;
    if (!duk_is_string(ctx, -1)) return 1;
    std::fputs(duk_get_string(ctx, -1), stdout);
    return 0;
}

// GNOME's org.gnome.system.proxy through GIO, loaded at run time so that nothing else links it.
int PrintGnomeSettings() {
    void* gio = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!gio) return 1;
    using SourceGetDefault = void* (*)();
    using SourceLookup = void* (*)(void*, const char*, int);
    using SchemaUnref = void (*)(void*);
    using SettingsNew = void* (*)(const char*);
    using GetChild = void* (*)(void*, const char*);
    using GetString = char* (*)(void*, const char*);
    using GetInt = int (*)(void*, const char*);
    using GetBoolean = int (*)(void*, const char*);
    using GetStrv = char** (*)(void*, const char*);
    using Free = void (*)(void*);
    using FreeStrv = void (*)(char**);
    const auto get = [gio](const char* name) { return ::dlsym(gio, name); };
    auto sourceGetDefault =
        reinterpret_cast<SourceGetDefault>(get("g_settings_schema_source_get_default"));
    auto sourceLookup = reinterpret_cast<SourceLookup>(get("g_settings_schema_source_lookup"));
    auto schemaUnref = reinterpret_cast<SchemaUnref>(get("g_settings_schema_unref"));
    auto settingsNew = reinterpret_cast<SettingsNew>(get("g_settings_new"));
    auto getChild = reinterpret_cast<GetChild>(get("g_settings_get_child"));
    auto getString = reinterpret_cast<GetString>(get("g_settings_get_string"));
    auto getInt = reinterpret_cast<GetInt>(get("g_settings_get_int"));
    auto getBoolean = reinterpret_cast<GetBoolean>(get("g_settings_get_boolean"));
    auto getStrv = reinterpret_cast<GetStrv>(get("g_settings_get_strv"));
    auto unref = reinterpret_cast<Free>(get("g_object_unref"));
    auto gfree = reinterpret_cast<Free>(get("g_free"));
    auto freeStrv = reinterpret_cast<FreeStrv>(get("g_strfreev"));
    if (!sourceGetDefault || !sourceLookup || !schemaUnref || !settingsNew || !getChild ||
        !getString || !getInt || !getBoolean || !getStrv || !unref || !gfree || !freeStrv) {
        return 1;
    }
    void* source = sourceGetDefault();
    if (!source) return 1;
    // g_settings_new aborts on a missing schema: look it up first.
    void* schema = sourceLookup(source, "org.gnome.system.proxy", 1);
    if (!schema) return 1;
    schemaUnref(schema);
    void* settings = settingsNew("org.gnome.system.proxy");
    if (!settings) return 1;
    const auto printString = [&](void* from, const std::string& key, const char* name) {
        char* value = getString(from, name);
        std::printf("%s=%s\n", key.c_str(), value ? value : "");
        gfree(value);
    };
    printString(settings, "mode", "mode");
    printString(settings, "autoconfig-url", "autoconfig-url");
    char** ignore = getStrv(settings, "ignore-hosts");
    std::string hosts;
    for (char** i = ignore; i && *i; ++i) hosts += std::string(hosts.empty() ? "" : ",") + *i;
    freeStrv(ignore);
    std::printf("ignore-hosts=%s\n", hosts.c_str());
    for (const char* kind : {"http", "https", "ftp", "socks"}) {
        void* child = getChild(settings, kind);
        if (!child) continue;
        printString(child, std::string(kind) + ".host", "host");
        std::printf("%s.port=%d\n", kind, getInt(child, "port"));
        // Only the HTTP proxy has credentials in this schema.
        if (std::strcmp(kind, "http") == 0 && getBoolean(child, "use-authentication")) {
            printString(child, "http.authentication-user", "authentication-user");
            printString(child, "http.authentication-password", "authentication-password");
        }
        unref(child);
    }
    unref(settings);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Never outlive the program that asked.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc > 1 && std::strcmp(argv[1], "--gnome") == 0) Finish(PrintGnomeSettings());
    Finish(EvaluateScript());
}
