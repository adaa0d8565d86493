/* Built outside the tree against an installed orrim with the flags that
 * pkg-config gives for orrim-messages behind -Wl,--as-needed, and run
 * without LD_LIBRARY_PATH. It calls message-library functions only, so
 * the linker keeps liborrim_messages alone among its NEEDED entries, and
 * the loader can find liborrim.so.1 only through the message library's own
 * RUNPATH. The refused create below calls into the core (its log). */

#include <orrim_messages.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    orrim_messages_config_t config;
    int ok;

    orrim_messages_default_config(&config);
    ok = config.struct_bytes == sizeof config && config.num_channels == 2 &&
         strcmp(orrim_messages_error_name(ORRIM_MESSAGES_ERROR_QUEUE_FULL),
                "ORRIM_MESSAGES_ERROR_QUEUE_FULL") == 0;
    /* No endpoint configuration: refused with an error logged by the core. */
    ok = ok && orrim_messages_create(NULL, &config, 0.0) == NULL;
    printf("orrim_messages %s from C, linked alone: %s\n", ORRIM_VERSION_STRING,
           ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
