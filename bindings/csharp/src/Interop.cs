// What the idiomatic types share: the owning handle (destroy exactly once,
// by Dispose or by the finalizer), the guard of each call into the library,
// the way back from a callback's context to its object, and the exceptions
// that callbacks raise, carried past the native frames.
//
// How callbacks stay valid. Every function pointer the library keeps is
// that of a static delegate held in a static field, so no collection can
// free it. The context the library passes back is a weak GCHandle of the
// object's OwnedHandle, which refers to the object: the GCHandle keeps
// neither alive, so an object that is dropped without Dispose is finalized,
// and its SafeHandle's release destroys the native object and then frees
// the GCHandle. The GCHandle tracks resurrection, so that it still leads to
// the object during that destroy (a server's destroy sends its
// disconnects). Each call into the library keeps the object alive until it
// returns, and throws, once the library's frames are left, what a handler
// threw during it.

using System;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;

namespace Orrim
{
    /// <summary>A refusal by the library: a configuration it does not
    /// accept, an object it could not create.</summary>
    public class OrrimException : Exception
    {
        public OrrimException(string message) : base(message)
        {
        }
    }

    /// <summary>A send the message object refused.</summary>
    public sealed class MessageSendException : OrrimException
    {
        public MessageSendException(MessagesResult result)
            : base("the message was refused: " + MessageChannels.ResultName(result))
        {
            Result = result;
        }

        public MessagesResult Result { get; }

        internal static void ThrowIfRefused(MessagesResult result)
        {
            if (result != MessagesResult.Ok)
            {
                throw new MessageSendException(result);
            }
        }
    }

    /// <summary>Marks a method that native code calls, for ahead-of-time
    /// runtimes that look for an attribute of this name.</summary>
    [AttributeUsage(AttributeTargets.Method)]
    internal sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type type)
        {
            Type = type;
        }

        public Type Type { get; }
    }

    /// <summary>
    /// What an owning object of the binding keeps of its native object, and
    /// the one way into it. The destroy function runs exactly once: when the
    /// last call in flight returns after <see cref="End"/>, or in the
    /// finalizer. <see cref="Context"/>, the context of the object's
    /// callbacks, is a weak GCHandle of this handle, which holds the owner:
    /// it is freed after the destroy, since a destroy may still call back.
    /// </summary>
    internal sealed class OwnedHandle : SafeHandle
    {
        [ThreadStatic] private static int destroying;

        private readonly object owner;
        private readonly Action<IntPtr> destroy;
        private readonly string name;
        private IntPtr context;
        private bool ended;

        public OwnedHandle(object owner, Action<IntPtr> destroy) : base(IntPtr.Zero, true)
        {
            this.owner = owner;
            this.destroy = destroy;
            name = owner.GetType().Name;
            // Tracking resurrection: the finalizer's destroy still finds the
            // owner, so that a dropped server's disconnects reach its handler.
            context = GCHandle.ToIntPtr(GCHandle.Alloc(this, GCHandleType.WeakTrackResurrection));
            Context = context;
        }

        /// <summary>True on a thread inside a destroy: exceptions of the
        /// callbacks it makes are dropped, as nobody is left to take them.</summary>
        public static bool Destroying
        {
            get { return destroying > 0; }
        }

        /// <summary>The context to give the library with the callbacks.</summary>
        public IntPtr Context { get; }

        /// <summary>True once the owner was disposed (the native object may
        /// live on till the calls in flight return).</summary>
        public bool Ended
        {
            get { return ended; }
        }

        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        /// <summary>The owner of a callback's context, also during the
        /// destroy its finalizer makes; null for a null context.</summary>
        public static T Owner<T>(IntPtr context) where T : class
        {
            OwnedHandle self = context == IntPtr.Zero ? null : GCHandle.FromIntPtr(context).Target as OwnedHandle;
            return self?.owner as T;
        }

        /// <summary>The owner of a callback's context while it is not
        /// disposed, or null: the handlers it holds are not called after.</summary>
        public static T Live<T>(IntPtr context) where T : class
        {
            OwnedHandle self = context == IntPtr.Zero ? null : GCHandle.FromIntPtr(context).Target as OwnedHandle;
            return self != null && !self.ended ? self.owner as T : null;
        }

        /// <summary>Takes what the create function returned, made with
        /// <see cref="Context"/>. On null the context is freed at once and
        /// the refusal thrown: first an exception a handler threw during the
        /// creation, else one with the error the library logged.</summary>
        /// <exception cref="OrrimException">The library refused.</exception>
        public void Attach(IntPtr created, string function)
        {
            if (created == IntPtr.Zero)
            {
                FreeContext();
                SetHandleAsInvalid();
                Callbacks.ThrowPending();
                throw Callbacks.Refused(function, Library.LastError);
            }
            SetHandle(created);
        }

        /// <summary>The start of one call into the native object.</summary>
        /// <exception cref="ObjectDisposedException">The owner was disposed.</exception>
        public NativeCall Enter()
        {
            if (ended)
            {
                throw new ObjectDisposedException(name);
            }
            return new NativeCall(this);
        }

        // One call into the native object with what the call needs, as
        // Enter does: give them lambdas that capture nothing (the compiler
        // makes those once), so that a call allocates nothing.

        public void Call(Action<IntPtr> action)
        {
            using (var call = Enter())
            {
                action(call.Pointer);
            }
        }

        public void Call<T>(T argument, Action<IntPtr, T> action)
        {
            using (var call = Enter())
            {
                action(call.Pointer, argument);
            }
        }

        public TResult Call<TResult>(Func<IntPtr, TResult> function)
        {
            using (var call = Enter())
            {
                return function(call.Pointer);
            }
        }

        public TResult Call<T, TResult>(T argument, Func<IntPtr, T, TResult> function)
        {
            using (var call = Enter())
            {
                return function(call.Pointer, argument);
            }
        }

        /// <summary>One read of the native object, for the statistics views
        /// and queries: it holds a reference on the handle, as a call does,
        /// so that no finalizer or Dispose destroys the object under it.</summary>
        /// <exception cref="ObjectDisposedException">It was destroyed.</exception>
        public NativeView View()
        {
            return new NativeView(this);
        }

        /// <summary>The owner's Dispose: no call enters after it, and the
        /// native object is destroyed when the calls in flight return.</summary>
        public void End()
        {
            ended = true;
            Dispose();
        }

        protected override bool ReleaseHandle()
        {
            ++destroying;
            try
            {
                destroy(handle);
            }
            finally
            {
                --destroying;
                FreeContext();
            }
            return true;
        }

        protected override void Dispose(bool disposing)
        {
            base.Dispose(disposing);
            if (IsInvalid)
            {
                FreeContext(); // never attached: the create function threw
            }
        }

        private void FreeContext()
        {
            if (context != IntPtr.Zero)
            {
                GCHandle.FromIntPtr(context).Free();
                context = IntPtr.Zero;
            }
        }
    }

    /// <summary>One call into the library: holds a reference on the handle,
    /// so that a Dispose from inside a callback destroys the object only
    /// when the call returns, and keeps the owner alive till then. Its end
    /// releases the reference, then throws what a handler threw during the
    /// call.</summary>
    internal struct NativeCall : IDisposable
    {
        private readonly SafeHandle handle;
        public readonly IntPtr Pointer;

        public NativeCall(SafeHandle handle)
        {
            bool added = false;
            handle.DangerousAddRef(ref added); // ObjectDisposedException once destroyed
            this.handle = handle;
            Pointer = handle.DangerousGetHandle();
        }

        public void Dispose()
        {
            handle.DangerousRelease();
            Callbacks.ThrowPending();
        }
    }

    /// <summary>One read of a native object that calls no handler: a
    /// reference on the handle for its length, and the handle kept alive.</summary>
    internal struct NativeView : IDisposable
    {
        private readonly SafeHandle handle;
        public readonly IntPtr Pointer;

        public NativeView(SafeHandle handle)
        {
            bool added = false;
            handle.DangerousAddRef(ref added); // ObjectDisposedException once destroyed
            this.handle = handle;
            Pointer = handle.DangerousGetHandle();
        }

        public void Dispose()
        {
            handle.DangerousRelease();
        }
    }

    internal static class Callbacks
    {
        [ThreadStatic] private static ExceptionDispatchInfo pending;

        /// <summary>Keeps the first exception a handler threw on this thread,
        /// to be thrown when the call into the library returns (an exception
        /// must not unwind through the library's frames).</summary>
        public static void Fail(Exception exception)
        {
            if (!OwnedHandle.Destroying && pending == null)
            {
                pending = ExceptionDispatchInfo.Capture(exception);
            }
        }

        /// <summary>Throws what a handler threw during the call that just
        /// returned.</summary>
        public static void ThrowPending()
        {
            ExceptionDispatchInfo exception = pending;
            if (exception != null)
            {
                pending = null;
                exception.Throw();
            }
        }

        /// <summary>An exception for a creation the library refused, with
        /// the error it logged during the call when a log handler took it.</summary>
        public static OrrimException Refused(string function, string loggedError)
        {
            string reason = loggedError != null
                ? ": " + loggedError.TrimEnd('\n')
                : " (the reason is logged at LogLevel.Error: see Library.SetLogHandler)";
            return new OrrimException(function + " refused the configuration or ran out of memory" + reason);
        }
    }
}
