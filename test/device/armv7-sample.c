/* Code that only an ARMv7 core runs, for the test that the scan for instructions newer than
 * ARMv6 finds them: a 32-bit constant made by movw and movt, and a dmb barrier. */
unsigned int constant(void) { return 0x12345678u; }

void barrier(void) { __asm__ volatile("dmb ish" ::: "memory"); }
