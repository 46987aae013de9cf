; The shadow volume of a rigid model from its edge geometry: every corner
; carries its triangle's face normal, and the corners of triangles turned
; away from the light go to infinity, which opens the degenerate quads
; along the silhouette into the volume's sides. Positions, normals and the
; light are taken in model space. Constants and stencil states:
; stencil_states.txt.
vs_2_0
def c9, 1, 0, 0, 0
dcl_position v0
dcl_normal v1
; the light in model space
mov r3.xyz, c8
mov r3.w, c9.x
dp4 r2.x, r3, c0
dp4 r2.y, r3, c1
dp4 r2.z, r3, c2
; turned away when the normal points along the ray from the light
add r5.xyz, v0, -r2
dp3 r5.w, v1, r5
slt r4.x, c9.y, r5.w
; turned away: (p - L, 0) at infinity; otherwise (p, 1)
mov r1.xyz, v0
mad r1.xyz, r4.x, -r2, r1
add r1.w, c9.x, -r4.x
dp4 oPos.x, r1, c4
dp4 oPos.y, r1, c5
dp4 oPos.z, r1, c6
dp4 oPos.w, r1, c7
