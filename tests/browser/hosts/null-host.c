/* A native-messaging host that does no work: it answers every request at once with
 * its id, so that a round trip through it is the browsers' and the extension's own
 * cost. The extension's question for the allowed patterns is answered with the JSON
 * array NULL_HOST_PATTERNS (none when unset). NULL_HOST_MODE picks a misbehaviour for
 * the error-path tests:
 *   (unset)       answer everything (hello with the project's version)
 *   silent        read requests, never answer (the patterns question too)
 *   old           answer hello with major version 0
 *   protocol1     answer hello with the project's version and protocol 1
 *   exit-on-call  answer hello, exit at the first call
 *   unknown-error fail every call with an error code no part of the bridge knows
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef HOST_VERSION
#define HOST_VERSION "1.0.0"
#endif

static int ReadFrame(char* buf, uint32_t cap, uint32_t* len) {
    if (fread(len, sizeof *len, 1, stdin) != 1) return 0;
    if (*len >= cap) return 0;
    if (*len && fread(buf, 1, *len, stdin) != *len) return 0;
    buf[*len] = '\0';
    return 1;
}

static void WriteFrame(const char* json) {
    uint32_t len = (uint32_t)strlen(json);
    fwrite(&len, sizeof len, 1, stdout);
    fwrite(json, 1, len, stdout);
    fflush(stdout);
}

int main(void) {
    static char request[1 << 17];
    char reply[4096];
    const char* mode = getenv("NULL_HOST_MODE");
    const char* patterns = getenv("NULL_HOST_PATTERNS");
    uint32_t len;
    if (!mode) mode = "";
    if (!patterns || strlen(patterns) > 3000) patterns = "[]";
    while (ReadFrame(request, sizeof request, &len)) {
        const char* idField = strstr(request, "\"id\":");
        long id = idField ? strtol(idField + 5, NULL, 10) : 0;
        int isHello = strstr(request, "\"type\":\"hello\"") != NULL;
        int isPatterns = strstr(request, "\"type\":\"patterns\"") != NULL;
        if (strcmp(mode, "silent") == 0) continue;
        if (isPatterns) {
            snprintf(reply, sizeof reply, "{\"id\":%ld,\"type\":\"patterns\",\"matches\":%s}", id,
                     patterns);
        } else if (!isHello && strcmp(mode, "exit-on-call") == 0) {
            return 0;
        } else if (isHello) {
            snprintf(reply, sizeof reply,
                     "{\"id\":%ld,\"type\":\"hello\",\"version\":\"%s\",\"protocol\":%d}", id,
                     strcmp(mode, "old") == 0 ? "0.9.0" : HOST_VERSION,
                     strcmp(mode, "protocol1") == 0 ? 1 : 2);
        } else if (strcmp(mode, "unknown-error") == 0) {
            snprintf(reply, sizeof reply,
                     "{\"id\":%ld,\"error\":{\"code\":\"no_such_code\",\"message\":\"?\"}}", id);
        } else {
            snprintf(reply, sizeof reply, "{\"id\":%ld,\"call\":\"\",\"result\":0,\"messages\":[]}",
                     id);
        }
        WriteFrame(reply);
    }
    return 0;
}
