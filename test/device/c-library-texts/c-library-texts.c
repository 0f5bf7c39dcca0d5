/* Prints the C library's text for what its arguments name, as the watchdog's lines carry it:
 *   error ECONNREFUSED|EINTR|ETIMEDOUT  the text of that error number (strerror)
 *   resolve HOST                        the text of the error that resolving HOST to an IPv4
 *                                       TCP address gives, as the watchdog resolves its endpoint
 *                                       (gai_strerror), or "resolved" */
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>

static const struct {
    const char *name;
    int number;
} errors[] = {
    {"ECONNREFUSED", ECONNREFUSED},
    {"EINTR", EINTR},
    {"ETIMEDOUT", ETIMEDOUT},
};

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "error") == 0) {
        for (size_t i = 0; i < sizeof errors / sizeof errors[0]; ++i) {
            if (strcmp(argv[2], errors[i].name) == 0)
                return puts(strerror(errors[i].number)) == EOF;
        }
    }
    if (argc == 3 && strcmp(argv[1], "resolve") == 0) {
        struct addrinfo hints = {.ai_family = AF_INET, .ai_socktype = SOCK_STREAM};
        struct addrinfo *list = NULL;
        const int status = getaddrinfo(argv[2], NULL, &hints, &list);
        if (list != NULL)
            freeaddrinfo(list);
        return puts(status == 0 ? "resolved" : gai_strerror(status)) == EOF;
    }
    fputs("usage: c-library-texts error ECONNREFUSED|EINTR|ETIMEDOUT | resolve HOST\n", stderr);
    return 2;
}
