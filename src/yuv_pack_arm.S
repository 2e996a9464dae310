@ The word loop of the half-size conversion for ARM cores without NEON (ARMv5TE
@ and up, little-endian): the pack_half_words of yuv_pack.cpp written so that
@ every instruction does work. A compiler re-associates the ORs that build
@ each output word, starting from a shifted byte that then costs an
@ instruction of its own, and has no register for the byte mask: 48
@ instructions per 4 pixels where these take 38.
@
@ void pack_half_words_arm(const uint8_t *top, const uint8_t *bottom,
@                          const uint8_t *cb, const uint8_t *cr,
@                          uint8_t *out, int32_t blocks);
@
@ blocks >= 1 groups of 4 output pixels; top, bottom, cb, cr and out on a
@ word boundary. Per group: 8 luma of each row, 4 samples of each chroma row,
@ 12 bytes out: y0 b0 r0 y1 | b1 r1 y2 b2 | r2 y3 b3 r3.

        @ The block sums of one word of each row, in 16-bit lanes: bytes 0+1
        @ of both rows low, 2+3 high. A lane is e + 256 o (its even and odd
        @ byte), so e + o = lane - 255 o; top + bottom may carry between lanes,
        @ the result (at most 1020 a lane) is exact modulo 2^32. r6 holds the
        @ mask of bytes 0 and 2; r12 and lr are spent.
        .macro  block_sums sum, top, bottom
        and     r12, r6, \top, lsr #8
        and     lr, r6, \bottom, lsr #8
        add     r12, r12, lr
        add     \sum, \top, \bottom
        add     \sum, \sum, r12
        sub     \sum, \sum, r12, lsl #8
        .endm

        .syntax unified
        .arm
        .text
        .align  2
        .global pack_half_words_arm
        .type   pack_half_words_arm, %function
pack_half_words_arm:
        push    {r4-r11, lr}
        ldr     r4, [sp, #36]           @ out
        ldr     r5, [sp, #40]           @ blocks
        add     r5, r2, r5, lsl #2      @ the end of the chroma row
        ldr     r6, =0x00ff00ff         @ bytes 0 and 2: two 16-bit lanes
        mov     r7, #0xff
1:
        ldm     r0!, {r8, r9}
        ldm     r1!, {r10, r11}
        block_sums r8, r8, r10          @ r8: sums of pixels 0 and 1
        block_sums r9, r9, r11          @ r9: sums of pixels 2 and 3
        @ Each mean is bits 2 to 9 of its lane, rounded down.
        and     r10, r7, r8, lsr #2     @ y0
        ldrb    lr, [r2], #4
        orr     r10, r10, lr, lsl #8    @ b0
        ldrb    lr, [r3], #4
        orr     r10, r10, lr, lsl #16   @ r0
        lsr     lr, r8, #18
        orr     r10, r10, lr, lsl #24   @ y1
        ldrb    r11, [r2, #-3]          @ b1
        ldrb    lr, [r3, #-3]
        orr     r11, r11, lr, lsl #8    @ r1
        and     lr, r9, #0x3fc
        orr     r11, r11, lr, lsl #14   @ y2
        ldrb    lr, [r2, #-2]
        orr     r11, r11, lr, lsl #24   @ b2
        ldrb    r12, [r3, #-2]          @ r2
        lsr     lr, r9, #18
        orr     r12, r12, lr, lsl #8    @ y3
        ldrb    lr, [r2, #-1]
        orr     r12, r12, lr, lsl #16   @ b3
        ldrb    lr, [r3, #-1]
        orr     r12, r12, lr, lsl #24   @ r3
        stm     r4!, {r10, r11, r12}
        cmp     r2, r5
        bne     1b
        pop     {r4-r11, pc}
        .size   pack_half_words_arm, .-pack_half_words_arm
        .ltorg

        .section .note.GNU-stack, "", %progbits
