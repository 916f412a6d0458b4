// "#!" scripts found through the format search on the board, over files
// of the tmpfs root: the interpreter (a small OMAGIC a.out) and its
// argument in front of the script's path, blanks around the path, the
// 1028-byte line limit, a script named as interpreter, a missing
// interpreter, and the set-id bits of a script ignored.

#include "lib/libkern/libkern.h"
#include "kern/tests/user_launch.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/exec_aout.h"
#include "sys/exec_script.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/vattr.h"
#include "sys/vnode.h"

namespace {


// The format registry as start-up leaves it, for a.out and scripts.
void formats_up() {
    if (exec_maxhdrsz == 0) (void)exec_init(1);
    const int a = exec_add(&exec_aout_execsw, 1);
    KT_EXPECT_TRUE(a == 0 || a == EEXIST);
    const int s = exec_add(&exec_script_execsw, 1);
    KT_EXPECT_TRUE(s == 0 || s == EEXIST);
}

// A 100-byte text, 50-byte data OMAGIC image.
void interpreter(const char* path) {
    static uint8_t img[AOUT_HDR_SIZE + 150];
    const uint32_t midmag = (AOUT_MID_SORVIK << 16) | AOUT_OMAGIC;
    img[0] = static_cast<uint8_t>(midmag >> 24);
    img[1] = static_cast<uint8_t>(midmag >> 16);
    img[2] = static_cast<uint8_t>(midmag >> 8);
    img[3] = static_cast<uint8_t>(midmag);
    const uint32_t words[] = {100, 50, 0, 0, 4096, 0, 0};
    libkern::memcpy(img + 4, words, sizeof words);
    KT_EXPECT_EQ(user_make_file(path, img, sizeof img, 0755), 0);
}

// One format search as execve_loadvm makes it, and what it left.
struct search {
    struct exec_package pack{};
    struct vattr attr{};
    char resolved[EXEC_MAXPATHLEN];
    int error = 0;
    explicit search(const char* path) {
        pack.kname = path;
        pack.resolved_name = resolved;
        pack.header = kmem_zalloc(exec_maxhdrsz, KM_SLEEPOK);
        pack.header_len = exec_maxhdrsz;
        pack.attr = &attr;
        struct pathbuf* pb = pathbuf_create(path);
        rw_enter(&exec_lock, RW_READER);
        error = check_exec(curlwp, &pack, pb);
        rw_exit(&exec_lock);
        pathbuf_destroy(pb);
    }
    ~search() {
        if (error == 0) {
            kill_vmcmds(&pack.vmcmds);
            (void)vn_lock(pack.vnode, LK_EXCLUSIVE | LK_RETRY);
            (void)VOP_CLOSE(pack.vnode, FREAD, curlwp->l_cred);
            vput(pack.vnode);
        }
        if (pack.fake_args != nullptr) {
            for (struct exec_fake_arg* fa = pack.fake_args; fa->fa_arg != nullptr; fa++) kmem_free(fa->fa_arg, fa->fa_len);
            kmem_free(pack.fake_args, static_cast<size_t>(pack.fake_args_size));
        }
        kmem_free(pack.header, pack.header_len);
    }
    int nfake() const {
        int n = 0;
        while (pack.fake_args != nullptr && pack.fake_args[n].fa_arg != nullptr) n++;
        return n;
    }
};

}  // namespace

// A script is run by its interpreter: the package describes the
// interpreter's image, and its arguments start with the interpreter's
// path, the single argument (inner blanks kept, as in "-e -x"), then the
// script's path as given; the caller's first argument is dropped.  Blanks
// around the path alone give no argument.
KTEST_AT(exec_scripts, interpreter_and_argument, KTEST_POINT_ROOT) {
    formats_up();
    (void)do_sys_mkdir("/exec_script", 0777, UIO_SYSSPACE);
    interpreter("/exec_script/interp");
    struct tcase {
        const char* name;
        const char* text;
        const char* arg;  // NULL: none
    };
    const tcase cases[] = {
        {"/exec_script/two_words", "#!/exec_script/interp -e -x\necho\n", "-e -x"},
        {"/exec_script/blanks", "#! \t/exec_script/interp \t \nexit\n", nullptr},
        {"/exec_script/trailing", "#!/exec_script/interp  -a  \n", "-a  "},
    };
    for (const tcase& c : cases) {
        KT_ASSERT_EQ(user_make_file(c.name, c.text, libkern::strlen(c.text), 0755), 0);
        search s(c.name);
        KT_ASSERT_EQ(s.error, 0);
        KT_EXPECT_TRUE(s.pack.execsw == &exec_aout_execsw);
        const int want = EXEC_INDIRECT | EXEC_FAKE_ARGS | EXEC_SKIP_ARG0 | EXEC_HEADER_GONE;
        KT_EXPECT_EQ(s.pack.flags & want, want);
        KT_EXPECT_EQ(s.pack.data_size, vsize_t{0});  // the interpreter's OMAGIC 100/50
        KT_ASSERT_EQ(s.nfake(), (c.arg != nullptr ? 3 : 2));
        KT_EXPECT_STREQ(s.pack.fake_args[0].fa_arg, "/exec_script/interp");
        if (c.arg != nullptr) KT_EXPECT_STREQ(s.pack.fake_args[1].fa_arg, c.arg);
        KT_EXPECT_STREQ(s.pack.fake_args[c.arg != nullptr ? 2 : 1].fa_arg, c.name);
    }
}

// Not run: a first line without a newline in 1028 bytes, a script as
// interpreter (ENOEXEC both), a missing interpreter (its lookup's error).
KTEST_AT(exec_scripts, refused_scripts, KTEST_POINT_ROOT) {
    formats_up();
    (void)do_sys_mkdir("/exec_script", 0777, UIO_SYSSPACE);
    interpreter("/exec_script/interp");
    static char longline[1100];
    libkern::memset(longline, ' ', sizeof longline);
    libkern::memcpy(longline, "#!/exec_script/interp", 21);
    longline[EXEC_SCRIPT_HDR_SIZE] = '\n';  // the 1029th byte
    KT_ASSERT_EQ(user_make_file("/exec_script/long", longline, sizeof longline, 0755), 0);
    longline[EXEC_SCRIPT_HDR_SIZE] = ' ';
    longline[EXEC_SCRIPT_HDR_SIZE - 1] = '\n';  // the 1028th: still a script
    KT_ASSERT_EQ(user_make_file("/exec_script/just", longline, sizeof longline, 0755), 0);
    const char nested[] = "#!/exec_script/just\n";
    KT_ASSERT_EQ(user_make_file("/exec_script/nested", nested, sizeof nested - 1, 0755), 0);
    const char missing[] = "#!/exec_script/none\n";
    KT_ASSERT_EQ(user_make_file("/exec_script/missing", missing, sizeof missing - 1, 0755), 0);
    struct tcase {
        const char* path;
        int error;
    };
    const tcase cases[] = {{"/exec_script/long", ENOEXEC},
                           {"/exec_script/just", 0},
                           {"/exec_script/nested", ENOEXEC},
                           {"/exec_script/missing", ENOENT}};
    for (const tcase& c : cases) {
        search s(c.path);
        KT_EXPECT_EQ(s.error, c.error);
    }
}

// The set-id decision is taken on the interpreter: a set-user-id script
// run by an ordinary interpreter leaves the bits out of the attributes.
KTEST_AT(exec_scripts, set_id_bits_of_a_script_ignored, KTEST_POINT_ROOT) {
    formats_up();
    (void)do_sys_mkdir("/exec_script", 0777, UIO_SYSSPACE);
    interpreter("/exec_script/interp");
    const char text[] = "#!/exec_script/interp\n";
    KT_ASSERT_EQ(user_make_file("/exec_script/setuid", text, sizeof text - 1, 06755), 0);
    search s("/exec_script/setuid");
    KT_ASSERT_EQ(s.error, 0);
    KT_EXPECT_EQ(s.attr.va_mode & 06000u, 0u);
}
