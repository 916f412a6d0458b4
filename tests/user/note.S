// The note that marks an image as this system's: namesz 7 "Sorvik\0",
// descsz 4, type 1, in a section of its own and first.
	.section .note.sorvik.ident, "a", %note
	.balign	4
	.word	7
	.word	4
	.word	1
	.asciz	"Sorvik"
	.balign	4
	.word	0
