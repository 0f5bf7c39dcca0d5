/* Code that only an ARMv7 core runs: a 32-bit constant made by movw and movt, and a dmb barrier.
 * The scan for instructions newer than ARMv6 must find them in the object. Linked whole as a
 * static program, it exits with 0 on an ARMv7 core and dies of SIGILL on the devices' ARM1176. */
unsigned int constant(void) { return 0x12345678u; }

void barrier(void) { __asm__ volatile("dmb ish" ::: "memory"); }

int main(void)
{
    barrier();
    return constant() == 0x12345678u ? 0 : 1;
}
