/* The version record of the simulated motion library: one ELF note, owner
   "VTENG", type 1, eight 16-bit words: file version 1.4.0.2, product
   version 1.4.0.0. */
        .pushsection .note.vteng.version, "a", @note
        .balign 4
        .long 6          /* namesz: "VTENG" and its terminator */
        .long 16         /* descsz */
        .long 1          /* type */
        .asciz "VTENG"
        .balign 4
        .short 1, 4, 0, 2
        .short 1, 4, 0, 0
        .balign 4
        .popsection
        .section .note.GNU-stack, "", @progbits
