# What the debugger's console scripts share: starting the emulator with
# its console on a pseudo-terminal, and typing commands at "db> ".
# Sourced by tests/ddb/*.exp; the caller sets `timeout` and `log_user`.

set ddb_console_dir [file dirname [info script]]

proc fail {what} {
    global got
    puts stderr "FAIL: $what"
    if {[info exists got]} { puts stderr "--- console so far ---\n$got" }
    exit 1
}

# Spawns the emulator (the arguments before the kernel's) and opens the
# console it names; sets emu_id and con.  Returns the emulator's early
# lines up to the console's name.
proc start_board {args} {
    global emu_id con got
    spawn -noecho {*}$args
    set emu_id $spawn_id
    set early ""
    expect {
        -re {console on (/dev/[^\r\n]+)} {
            set pty $expect_out(1,string)
            append early $expect_out(buffer)
        }
        timeout { fail "the emulator named no pseudo-terminal" }
        eof { fail "the emulator ended before naming its pseudo-terminal" }
    }
    set chan [open $pty {RDWR NOCTTY}]
    fconfigure $chan -translation binary -buffering none
    spawn -noecho -open $chan
    set con $spawn_id
    set got ""
    return $early
}

proc want {re what} {
    global con got
    expect -i $con -re $re { append got $expect_out(buffer) } \
        timeout { fail "$what: no match for {$re}" } \
        eof { fail "$what: the console closed" }
}

proc type {text} {
    global con
    send -i $con -- $text
}

# Everything up to the next prompt, answering "--db_more--" with a space.
proc until_prompt {what} {
    global con got
    set out ""
    expect -i $con -re {--db_more--} {
        append got $expect_out(buffer)
        append out [string range $expect_out(buffer) 0 end-11]
        send -i $con " "
        exp_continue
    } -re {db> } {
        append got $expect_out(buffer)
        append out [string range $expect_out(buffer) 0 end-4]
    } timeout { fail "$what: no prompt after it" } eof { fail "$what: the console closed" }
    # The pager's erase of its prompt: backspaces, blanks, backspaces.
    regsub -all {\x08+ +\x08+} $out "" out
    return [string map {"\r" ""} $out]
}

# A command at the prompt; its output up to the next prompt.
proc command {text what} {
    global con got
    type "$text\r"
    regsub -all {[][{}()*+?.\\^$|]} $text {\\&} echoed
    expect -i $con -re "$echoed\r\n" { append got $expect_out(buffer) } \
        timeout { fail "$what: no echo" } eof { fail "$what: the console closed" }
    return [until_prompt $what]
}

# A --cache strict --stats run's cache figures, from the emulator's
# messages on emu_id, judged by tests/ktest/strict_caches.py: fails when
# there are none or a cache was off.  Call before the emulator's end is read.
proc caches_on {} {
    global emu_id ddb_console_dir
    expect -i $emu_id -re {sorvik-emu: strict caches: [^\r\n]*} { set figures $expect_out(0,string) } \
        timeout { fail "the emulator gave no cache figures" } eof { fail "the emulator gave no cache figures" }
    set f [file tempfile path]
    puts $f $figures
    close $f
    set bad [catch {exec python3 [file join $ddb_console_dir .. ktest strict_caches.py] $path} err]
    file delete $path
    if {$bad} { fail $err }
}

# The emulator's end and its exit status.
proc board_status {} {
    global emu_id
    expect -i $emu_id eof
    lassign [wait -i $emu_id] pid sid oserr status
    return $status
}

# The image's symbols, as the toolchain reads them: name -> address.
proc symbols {nm kernel} {
    set syms [dict create]
    foreach line [split [exec $nm $kernel] "\n"] {
        if {[llength $line] == 3} { dict set syms [lindex $line 2] [expr 0x[lindex $line 0]] }
    }
    return $syms
}

# The KTAP result line of a test: it must have passed.
proc test_passed {name} {
    global con got
    regsub -all {\.} $name {\\.} re
    expect -i $con -re "(not )?ok \[0-9\]+ ${re}(\r\n| #)" {
        append got $expect_out(buffer)
        if {[info exists expect_out(1,string)] && $expect_out(1,string) ne ""} { fail "$name failed" }
    } timeout { fail "$name: no result" } eof { fail "$name: the console closed before its result" }
}
